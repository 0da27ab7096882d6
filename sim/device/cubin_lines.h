#pragma once
// The source lines of a cubin's machine code, as nvcc -lineinfo (or -G)
// records them: the DWARF line table in .debug_line, one sequence per
// function, each tied to its function by a relocation of its start address.
// Versions 2 to 4 of the line program are read (nvcc writes version 2);
// anything else yields no lines.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexol::sim {

struct CubinSourceLine {
    std::string file;  // as the line table names it
    std::string dir;   // its directory entry (empty: the compilation directory)
    uint32_t line = 0;
};

class CubinLineTable {
public:
    // Nothing when the bytes are no ELF image.
    static std::optional<CubinLineTable> read(std::string_view cubin);

    // A function of that (mangled) name is in the symbol table.
    bool hasFunction(std::string_view function) const;
    // The line of the instruction at `pcOffset` of `function`, when the line
    // table covers it.
    std::optional<CubinSourceLine> lineOf(std::string_view function, uint64_t pcOffset) const;
    // Every line the table gives `function` (in no particular order).
    std::vector<uint32_t> linesOf(std::string_view function) const;

private:
    struct Row {
        uint64_t offset = 0;
        uint32_t file = 0;  // index into files_ (0: none)
        uint32_t line = 0;
    };
    struct Sequence {
        std::vector<Row> rows;  // by offset
        uint64_t end = 0;       // first offset past the sequence
    };
    struct File {
        std::string name;
        std::string dir;
    };

    // The function a relocated start address points into.
    struct Relocated {
        std::string function;
        int64_t addend = 0;
    };
    void readLineProgram(std::string_view section, const std::map<uint64_t, Relocated>& functionAt);

    std::map<std::string, uint64_t, std::less<>> functions_;  // name -> code size
    std::map<std::string, std::vector<Sequence>, std::less<>> sequences_;
    std::vector<File> files_;
};

}  // namespace vexol::sim
