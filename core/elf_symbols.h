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

class MappedElfFile;

// The function symbols of one ELF file, sorted by address. The file stays
// mapped while the table lives: names are read from it, not copied, so a
// table costs 16 bytes per function plus pages the kernel can reclaim.
class ElfFunctionTable {
public:
    // Objects with more functions than this stay unnamed rather than cost
    // more memory than the stacks are worth.
    static constexpr size_t kMaxFunctions = size_t{1} << 20;

    // Reads path's .symtab. Null when the file cannot be read, is not a
    // 64-bit ELF file, has no symbol table (stripped) or too many functions.
    static std::unique_ptr<ElfFunctionTable> load(const std::string& path);
    ~ElfFunctionTable();

    // The mangled name of the function whose code covers `value`, a symbol
    // value as the table writes it (an address minus the object's load
    // bias). Empty when no function covers it.
    std::string_view nameAt(uint64_t value) const;

private:
    struct Function {
        uint64_t start;
        uint32_t size;  // clamped; no function's code is 4 GiB
        uint32_t name;  // offset in the string table
    };
    std::unique_ptr<MappedElfFile> file_;
    const char* strings_ = nullptr;
    uint64_t stringsSize_ = 0;
    std::vector<Function> functions_;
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
