#pragma once
// A thread-local's address, taken once. In a shared library every access to
// a thread-local is a call into the dynamic linker (__tls_get_addr), and the
// compiler may repeat that call at each use of a reference to the variable
// instead of keeping its address in a register. The empty asm makes the
// address an opaque value: it is computed once and kept.

namespace vexol {

template <typename T>
inline T& threadLocalOnce(T& variable) {
    T* address = &variable;
    asm("" : "+r"(address));
    return *address;
}

}  // namespace vexol
