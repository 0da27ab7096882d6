// Function names from an object's own symbol table.

#include "core/elf_symbols.h"

#include <gtest/gtest.h>
#include <link.h>

#include <fstream>
#include <string>

#include "session_test_util.h"

namespace vexol {
namespace {

// Internal linkage keeps this name out of the dynamic symbol table, so only the full symbol table
// can supply it. It must not be inlined, so that it has code of its own to look up.
__attribute__((noinline)) int localFunction(int x) {
    asm volatile("" ::: "memory");
    return x + 1;
}

TEST(ElfFunctionName, NamesAFunctionOfTheProgramFromItsSymbolTable) {
    const auto* code = reinterpret_cast<const char*>(&localFunction);
    const std::string name = ElfFunctionName(code);
    // A substring is enough, as the full name also carries the namespaces.
    EXPECT_NE(name.find("localFunction"), std::string::npos) << name;
    // Anywhere inside the function, not only at its start.
    EXPECT_EQ(ElfFunctionName(code + 1), name);
    EXPECT_EQ(ElfFunctionName(nullptr), "");
}

TEST(ElfFunctionTable, RefusesWhatIsNotAReadableElfFile) {
    test::TempDir dir;
    const std::string text = dir.file("text");
    std::ofstream(text) << "not an object file\n";
    const std::string truncated = dir.file("truncated");
    {
        std::ifstream self("/proc/self/exe", std::ios::binary);
        // Forty bytes cover the 16-byte ident but neither the 52-byte header of 32-bit ELF nor the
        // 64-byte one of 64-bit.
        std::string head(40, '\0');  // a valid ident, the header cut short
        self.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(truncated, std::ios::binary) << head;
    }
    const std::string headerOnly = dir.file("header_only");
    {
        std::ifstream self("/proc/self/exe", std::ios::binary);
        // The header is whole here, so the refusal has to come from checking its offsets against
        // the file size.
        std::string head(sizeof(ElfW(Ehdr)), '\0');  // section table past the end
        self.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(headerOnly, std::ios::binary) << head;
    }
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"missing", dir.file("missing")},
        {"empty path", ""},
        {"a directory", dir.path().string()},
        {"text", text},
        {"truncated header", truncated},
        {"section table past the end", headerOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ElfFunctionTable::load(c.path), nullptr);
    }
    // The same program loads when complete, so the two cut copies were refused for what they lack.
    EXPECT_NE(ElfFunctionTable::load("/proc/self/exe"), nullptr);
}

}  // namespace
}  // namespace vexol
