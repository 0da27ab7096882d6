#include "sim/stack/cudart/fatbin_reader.h"

#include <cstring>

namespace vexol::sim::cudart {
namespace {

// The wrapper nvcc places in .nvFatBinSegment (fatbinary_section.h).
struct FatBinCWrapper {
    int magic;
    int version;
    const unsigned long long* data;
    void* filename_or_fatbins;
};
constexpr int kWrapperMagic = 0x466243B1;  // FATBINC_MAGIC

// The fat binary's own header and its entries' headers.
constexpr uint32_t kFatBinaryMagic = 0xBA55ED50;
constexpr uint16_t kEntryKindElf = 2;

template <typename T>
bool readAt(std::string_view bytes, size_t offset, T* out) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(out, bytes.data() + offset, sizeof(T));
    return true;
}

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
constexpr uint32_t kSymtab = 2;
constexpr uint32_t kNoBits = 8;

// .nv.info attribute encoding: a format byte, an attribute byte, then a
// value whose shape the format gives.
constexpr uint8_t kFormatNoValue = 0x01;
constexpr uint8_t kFormatByte = 0x02;
constexpr uint8_t kFormatHalf = 0x03;
constexpr uint8_t kFormatSized = 0x04;  // u16 size, then the bytes
constexpr uint8_t kAttrFrameSize = 0x11;
constexpr uint8_t kAttrRegCount = 0x2f;

std::string_view cString(std::string_view table, size_t offset) {
    if (offset >= table.size()) return {};
    const char* start = table.data() + offset;
    const void* end = std::memchr(start, '\0', table.size() - offset);
    return end ? std::string_view(start, size_t(static_cast<const char*>(end) - start)) : std::string_view{};
}

}  // namespace

std::string_view fatBinaryImage(const void* fatCubin) {
    if (fatCubin == nullptr) return {};
    // The magic first: only a wrapper is known to be as long as one.
    int magic = 0;
    std::memcpy(&magic, fatCubin, sizeof(magic));
    if (magic != kWrapperMagic) return {};
    FatBinCWrapper wrapper;
    std::memcpy(&wrapper, fatCubin, sizeof(wrapper));
    if (wrapper.data == nullptr) return {};
    const auto* header = reinterpret_cast<const unsigned char*>(wrapper.data);
    uint32_t fatMagic;
    uint16_t headerSize;
    uint64_t fatSize;
    std::memcpy(&fatMagic, header, 4);
    std::memcpy(&headerSize, header + 6, 2);
    std::memcpy(&fatSize, header + 8, 8);
    if (fatMagic != kFatBinaryMagic || headerSize < 16 || fatSize > (uint64_t{1} << 34)) return {};
    return {reinterpret_cast<const char*>(header), size_t(headerSize) + size_t(fatSize)};
}

std::optional<std::string_view> firstCubin(std::string_view fatBinary) {
    uint16_t headerSize = 0;
    if (!readAt(fatBinary, 6, &headerSize)) return std::nullopt;
    size_t offset = headerSize;
    while (offset < fatBinary.size()) {
        uint16_t kind;
        uint32_t entryHeaderSize;
        uint64_t payloadSize;
        if (!readAt(fatBinary, offset, &kind) || !readAt(fatBinary, offset + 4, &entryHeaderSize) ||
            !readAt(fatBinary, offset + 8, &payloadSize) || entryHeaderSize < 16)
            return std::nullopt;
        const size_t payload = offset + entryHeaderSize;
        if (payload > fatBinary.size() || fatBinary.size() - payload < payloadSize) return std::nullopt;
        std::string_view bytes = fatBinary.substr(payload, size_t(payloadSize));
        // Compressed entries do not start with the ELF magic; they are skipped.
        if (kind == kEntryKindElf && bytes.size() >= 4 && bytes.substr(0, 4) == "\x7f" "ELF")
            return bytes;
        offset = payload + size_t(payloadSize);
    }
    return std::nullopt;
}

std::map<std::string, KernelResources, std::less<>> readKernelResources(std::string_view cubin) {
    std::map<std::string, KernelResources, std::less<>> out;
    Elf64Header eh;
    if (!readAt(cubin, 0, &eh) || eh.ident[4] != 2 /* ELFCLASS64 */ ||
        eh.shentsize != sizeof(Elf64Section))
        return out;
    std::vector<Elf64Section> sections(eh.shnum);
    for (size_t i = 0; i < sections.size(); ++i)
        if (!readAt(cubin, eh.shoff + i * sizeof(Elf64Section), &sections[i])) return out;
    auto contents = [&](const Elf64Section& s) -> std::string_view {
        if (s.type == kNoBits || s.offset > cubin.size() || cubin.size() - s.offset < s.size) return {};
        return cubin.substr(size_t(s.offset), size_t(s.size));
    };
    if (eh.shstrndx >= sections.size()) return out;
    const std::string_view names = contents(sections[eh.shstrndx]);

    // Symbol names by index, for the attributes that name a kernel by symbol.
    std::vector<std::string_view> symbols;
    for (const auto& s : sections) {
        if (s.type != kSymtab || s.link >= sections.size()) continue;
        const std::string_view table = contents(s);
        const std::string_view strings = contents(sections[s.link]);
        for (size_t off = 0; off + sizeof(Elf64Symbol) <= table.size(); off += sizeof(Elf64Symbol)) {
            Elf64Symbol sym;
            readAt(table, off, &sym);
            symbols.push_back(cString(strings, sym.name));
        }
        break;
    }

    for (const auto& s : sections) {
        const std::string_view name = cString(names, s.name);
        if (name.starts_with(".nv.shared.") && !name.starts_with(".nv.shared.reserved")) {
            out[std::string(name.substr(11))].staticSharedBytes = int(s.size);
            continue;
        }
        if (name.starts_with(".text.")) {
            out[std::string(name.substr(6))].codeBytes = uint32_t(s.size);
            continue;
        }
        if (name != ".nv.info") continue;
        const std::string_view info = contents(s);
        size_t off = 0;
        while (off + 2 <= info.size()) {
            const uint8_t format = uint8_t(info[off]);
            const uint8_t attr = uint8_t(info[off + 1]);
            off += 2;
            if (format == kFormatNoValue) continue;
            if (format == kFormatByte) { off += 2; continue; }  // padded to two bytes
            if (format == kFormatHalf) { off += 2; continue; }
            if (format != kFormatSized) break;  // unknown encoding: stop reading
            uint16_t size;
            if (!readAt(info, off, &size)) break;
            off += 2;
            if (info.size() - off < size) break;
            uint32_t symbol = 0, value = 0;
            if (size == 8 && (attr == kAttrRegCount || attr == kAttrFrameSize)) {
                readAt(info, off, &symbol);
                readAt(info, off + 4, &value);
                if (symbol < symbols.size() && !symbols[symbol].empty()) {
                    auto& k = out[std::string(symbols[symbol])];
                    if (attr == kAttrRegCount) k.registersPerThread = int(value);
                    else k.localBytesPerThread = int(value);
                }
            }
            off += size;
        }
    }
    return out;
}

}  // namespace vexol::sim::cudart
