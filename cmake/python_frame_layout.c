/* Prints the CPython 3.12 structure layout the call-stack capture reads
 * (offsets, sizes and bit masks), as a C++ header, from the interpreter's
 * own headers. Run once at configure time. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "internal/pycore_frame.h"

#if PY_MAJOR_VERSION != 3 || PY_MINOR_VERSION != 12
#error "the frame reader is written for CPython 3.12's frame layout"
#endif

/* The bits of one state bit-field within the 32-bit word at
 * offsetof(PyASCIIObject, state): the compiler decides where they go. */
static unsigned stateMask(int which) {
    PyASCIIObject o;
    unsigned word = 0;
    /* Every bit starts at zero, so the word read back holds only the bits of the field set below. */
    memset(&o, 0, sizeof o);
    switch (which) {
        /* All three bits of the field are set, so the result is its whole mask: a field at bits 2
           to 4 gives 0x1c. */
        case 0: o.state.kind = 7; break;
        case 1: o.state.compact = 1; break;
        default: o.state.ascii = 1; break;
    }
    /* A bit-field has no address or offsetof of its own, so the enclosing state is copied out as
       one word. The mask therefore fits a 32-bit load from that same offset, in the target's byte
       order. */
    memcpy(&word, (const char*)&o + offsetof(PyASCIIObject, state), sizeof word);
    return word;
}

int main(void) {
    printf("// Generated from CPython %s's headers by cmake/python_frame_layout.c.\n", PY_VERSION);
    printf("#pragma once\n#include <cstddef>\n#include <cstdint>\n");
    printf("namespace vexol::python_layout {\n");
    printf("constexpr unsigned long kHeaderVersionHex = 0x%lxul;\n", (unsigned long)PY_VERSION_HEX);
/* The name is stringised and the offset is a compile-time constant: a member at byte 56 prints
   "constexpr size_t <name> = 56;". */
#define OFF(name, type, member) printf("constexpr size_t " #name " = %zu;\n", offsetof(type, member))
    /* The first offsets form a pointer chain: thread state to cframe, to its current frame, then
       outwards through previous. */
    OFF(kThreadCFrame, PyThreadState, cframe);
    OFF(kCFrameCurrentFrame, _PyCFrame, current_frame);
    OFF(kFrameCode, _PyInterpreterFrame, f_code);
    OFF(kFramePrevious, _PyInterpreterFrame, previous);
    OFF(kFramePrevInstr, _PyInterpreterFrame, prev_instr);
    OFF(kFrameOwner, _PyInterpreterFrame, owner);
    OFF(kCodeAdaptive, PyCodeObject, co_code_adaptive);
    OFF(kCodeFirstTraceable, PyCodeObject, _co_firsttraceable);
    OFF(kCodeFilename, PyCodeObject, co_filename);
    OFF(kCodeName, PyCodeObject, co_name);
    OFF(kUnicodeLength, PyASCIIObject, length);
    OFF(kUnicodeState, PyASCIIObject, state);
#undef OFF
    printf("constexpr int kOwnedByCStack = %d;\n", (int)FRAME_OWNED_BY_CSTACK);
    printf("constexpr size_t kCodeUnitSize = %zu;\n", sizeof(_Py_CODEUNIT));
    /* sizeof does not evaluate its operand, so the null pointer is never dereferenced. */
    printf("constexpr size_t kFirstTraceableSize = %zu;\n", sizeof(((PyCodeObject*)0)->_co_firsttraceable));
    /* Compact strings keep their characters straight after the header: ASCII text after the
       shorter struct, other text after the longer one. */
    printf("constexpr size_t kAsciiDataOffset = %zu;\n", sizeof(PyASCIIObject));
    printf("constexpr size_t kCompactDataOffset = %zu;\n", sizeof(PyCompactUnicodeObject));
    printf("constexpr uint32_t kStateKindMask = 0x%xu;\n", stateMask(0));
    printf("constexpr uint32_t kStateCompactMask = 0x%xu;\n", stateMask(1));
    printf("constexpr uint32_t kStateAsciiMask = 0x%xu;\n", stateMask(2));
    printf("}  // namespace vexol::python_layout\n");
    return 0;
}
