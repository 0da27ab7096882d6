/*
 * Turns an ELF64 image into the section and symbol lists that the lookups then scan. The
 * constructor reads the header, the raw section headers, the names and bytes, and last the
 * symbols, since each step needs the one before. Names and bytes are views into the image, so the
 * image must outlive the object and any view taken from it.
 */
#include "sim/device/cubin_elf.h"

namespace vexol::sim {
namespace {

// ELF64 structures (little-endian, as on x86-64 and in every cubin).
struct Elf64Header {
    unsigned char ident[16];
    uint16_t type, machine;
    uint32_t version;
    uint64_t entry, phoff, shoff;
    uint32_t flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct Elf64Section {
    uint32_t name, type;
    uint64_t flags, addr, offset, size;
    uint32_t link, info;
    uint64_t addralign, entsize;
};
struct Elf64Symbol {
    uint32_t name;
    unsigned char info, other;
    uint16_t shndx;
    uint64_t value, size;
};
struct Elf64Rela {
    uint64_t offset, info;
    int64_t addend;
};

}  // namespace

// Text with no NUL before the table's end counts as missing, so the scan stays inside the table.
std::string_view cStringAt(std::string_view table, size_t offset) {
    if (offset >= table.size()) return {};
    const char* start = table.data() + offset;
    const void* end = std::memchr(start, '\0', table.size() - offset);
    return end ? std::string_view(start, size_t(static_cast<const char*>(end) - start)) : std::string_view{};
}

CubinElf::CubinElf(std::string_view image) {
    Elf64Header eh;
    // Each early return comes before sections_ is filled, so a refused image leaves both lists
    // empty and valid_ false.
    if (!readAt(image, 0, &eh) || std::memcmp(eh.ident, "\x7f" "ELF", 4) != 0 ||
        eh.ident[4] != 2 /* ELFCLASS64 */ || eh.shentsize != sizeof(Elf64Section))
        return;
    std::vector<Elf64Section> raw(eh.shnum);
    for (size_t i = 0; i < raw.size(); ++i)
        if (!readAt(image, eh.shoff + i * sizeof(Elf64Section), &raw[i])) return;
    auto bytesOf = [&](const Elf64Section& s) -> std::string_view {
        // The range test subtracts instead of adding, so a huge offset plus size cannot wrap
        // around and pass.
        if (s.type == kNoBits || s.offset > image.size() || image.size() - s.offset < s.size) return {};
        return image.substr(size_t(s.offset), size_t(s.size));
    };
    if (eh.shstrndx >= raw.size()) return;
    const std::string_view names = bytesOf(raw[eh.shstrndx]);
    sections_.reserve(raw.size());
    for (const auto& s : raw)
        sections_.push_back({cStringAt(names, s.name), s.type, s.link, s.info, s.size, bytesOf(s)});

    for (const auto& s : sections_) {
        if (s.type != kSymtab || s.link >= sections_.size()) continue;
        const std::string_view strings = sections_[s.link].bytes;
        for (size_t off = 0; off + sizeof(Elf64Symbol) <= s.bytes.size(); off += sizeof(Elf64Symbol)) {
            Elf64Symbol sym;
            readAt(s.bytes, off, &sym);
            symbols_.push_back({cStringAt(strings, sym.name), uint8_t(sym.info & 0xf), sym.shndx,
                                sym.value, sym.size});
        }
        // One table only: symbols_ is indexed by symbol number, and entries appended from a second
        // table would not sit at their own numbers.
        break;
    }
    valid_ = true;
}

const CubinElf::Section* CubinElf::section(std::string_view name) const {
    for (const auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

std::vector<CubinElf::Relocation> CubinElf::relocationsFor(size_t index) const {
    std::vector<Relocation> out;
    for (const auto& s : sections_) {
        if (s.type != kRela || s.info != index) continue;
        for (size_t off = 0; off + sizeof(Elf64Rela) <= s.bytes.size(); off += sizeof(Elf64Rela)) {
            Elf64Rela r;
            readAt(s.bytes, off, &r);
            // The high half of info is the symbol index: 0x500000002 gives symbol 5. The low half,
            // the relocation type, is dropped.
            out.push_back({r.offset, uint32_t(r.info >> 32), r.addend});
        }
    }
    return out;
}

}  // namespace vexol::sim
