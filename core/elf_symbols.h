#pragma once
// Function names from a loaded object's own symbol table.
//
// The dynamic linker (and so dladdr and backtrace_symbols) knows only the
// symbols an object exports. A program linked the usual way (without
// -rdynamic, as nvcc links) exports none of its functions, and static
// functions are never exported, so its frames would have no names. The
// object file's .symtab, when it was not stripped, still has them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexol {

// The function symbols of one ELF file, sorted by address.
class ElfFunctionTable {
public:
    // Reads path's .symtab. Null when the file cannot be read, is not a
    // 64-bit ELF file or has no symbol table (stripped).
    static std::unique_ptr<ElfFunctionTable> load(const std::string& path);

    // The mangled name of the function whose code covers `value`, a symbol
    // value as the table writes it (an address minus the object's load
    // bias). Empty when no function covers it.
    std::string_view nameAt(uint64_t value) const;

private:
    struct Function {
        uint64_t start;
        uint64_t size;
        uint32_t name;  // offset in names_
    };
    std::vector<Function> functions_;
    std::string names_;  // the functions' names, each ending in '\0'
};

// The mangled name of the function containing `address` in this process, from
// the symbol table of the object it was loaded from; empty when that object
// has none or no function covers it. Each object's table is read once.
std::string ElfFunctionName(const void* address);

// Held by fork()'s caller across the fork, so the child's copy of the table
// cache is consistent and unlocked.
void LockElfSymbolCacheForFork();
void UnlockElfSymbolCacheAfterFork();

}  // namespace vexol
