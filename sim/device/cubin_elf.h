#pragma once
// A read-only, bounds-checked view of the ELF64 image of a cubin: its
// sections (named, with their bytes) and the symbols of its symbol table. A
// truncated or unexpected image yields an empty view rather than a fault.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vexol::sim {

// Copies a T from `offset` of `bytes`; false when it does not fit.
template <typename T>
bool readAt(std::string_view bytes, size_t offset, T* out) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(out, bytes.data() + offset, sizeof(T));
    return true;
}

// The NUL-terminated text at `offset` of a string table (empty when none).
std::string_view cStringAt(std::string_view table, size_t offset);

class CubinElf {
public:
    static constexpr uint32_t kSymtab = 2;
    static constexpr uint32_t kRela = 4;
    static constexpr uint32_t kNoBits = 8;
    static constexpr uint8_t kFuncSymbol = 2;
    static constexpr uint8_t kSectionSymbol = 3;

    struct Section {
        std::string_view name;
        uint32_t type = 0;
        uint32_t link = 0;
        uint32_t info = 0;
        uint64_t size = 0;
        std::string_view bytes;  // empty for NOBITS and out-of-bounds sections
    };
    struct Symbol {
        std::string_view name;
        uint8_t type = 0;  // STT_*
        uint16_t section = 0;
        uint64_t value = 0;
        uint64_t size = 0;
    };
    struct Relocation {
        uint64_t offset = 0;  // in the section relocated
        uint32_t symbol = 0;
        int64_t addend = 0;
    };

    explicit CubinElf(std::string_view image);

    bool valid() const { return valid_; }
    const std::vector<Section>& sections() const { return sections_; }
    // The first symbol table's symbols, by index.
    const std::vector<Symbol>& symbols() const { return symbols_; }
    const Section* section(std::string_view name) const;
    // The RELA entries that apply to section `index`.
    std::vector<Relocation> relocationsFor(size_t index) const;

private:
    bool valid_ = false;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
};

}  // namespace vexol::sim
