/*
 * Finds device code inside an embedded fat binary and extracts facts about it. A raw wrapper
 * pointer becomes a byte view whose length comes from the header; two walkers then step through
 * its entries, each a header followed by a payload, one to pick the ELF cubin and the other to
 * note architectures. The last step reads a cubin's sections into one record per kernel. The views
 * point into the caller's memory and copy nothing, so that memory must outlive them. No state is
 * kept between calls.
 */
#include "sim/stack/cudart/fatbin_reader.h"

#include <cstring>

#include "sim/device/cubin_elf.h"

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

// .nv.info attribute encoding: a format byte, an attribute byte, then a
// value whose shape the format gives.
constexpr uint8_t kFormatNoValue = 0x01;
constexpr uint8_t kFormatByte = 0x02;
constexpr uint8_t kFormatHalf = 0x03;
constexpr uint8_t kFormatSized = 0x04;  // u16 size, then the bytes
constexpr uint8_t kAttrFrameSize = 0x11;
constexpr uint8_t kAttrRegCount = 0x2f;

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
    // Copied with memcpy because the pointer's type says nothing about these fields: the magic is
    // at byte 0, the header size at byte 6 and the size of the entries at byte 8.
    std::memcpy(&fatMagic, header, 4);
    std::memcpy(&headerSize, header + 6, 2);
    std::memcpy(&fatSize, header + 8, 8);
    // The fields read above end at byte 16, so a shorter header is refused. The 16 GiB cap also
    // keeps the sum below from overflowing.
    if (fatMagic != kFatBinaryMagic || headerSize < 16 || fatSize > (uint64_t{1} << 34)) return {};
    // The stored size leaves out the header: a 16-byte header with 1000 bytes of entries gives a
    // view of 1016.
    return {reinterpret_cast<const char*>(header), size_t(headerSize) + size_t(fatSize)};
}

std::optional<std::string_view> firstCubin(std::string_view fatBinary) {
    uint16_t headerSize = 0;
    if (!readAt(fatBinary, 6, &headerSize)) return std::nullopt;
    size_t offset = headerSize;
    // An accepted entry header has at least 16 bytes, so the offset grows on each turn and the
    // loop ends even when payloads are empty.
    while (offset < fatBinary.size()) {
        uint16_t kind;
        uint32_t entryHeaderSize;
        uint64_t payloadSize;
        if (!readAt(fatBinary, offset, &kind) || !readAt(fatBinary, offset + 4, &entryHeaderSize) ||
            !readAt(fatBinary, offset + 8, &payloadSize) || entryHeaderSize < 16)
            return std::nullopt;
        const size_t payload = offset + entryHeaderSize;
        // The first test keeps the subtraction from wrapping, and subtracting avoids overflow from
        // adding a huge payloadSize. In a 200-byte image with the payload at 80, a size of 120
        // fits and 121 is refused.
        if (payload > fatBinary.size() || fatBinary.size() - payload < payloadSize) return std::nullopt;
        std::string_view bytes = fatBinary.substr(payload, size_t(payloadSize));
        // Compressed entries do not start with the ELF magic; they are skipped.
        if (kind == kEntryKindElf && bytes.size() >= 4 && bytes.substr(0, 4) == "\x7f" "ELF")
            return bytes;
        offset = payload + size_t(payloadSize);
    }
    return std::nullopt;
}

// Walks entries as firstCubin does, but a malformed entry only ends the walk: what was found
// before it is kept. Headers must reach byte 32 here, since the architecture field occupies bytes
// 28 to 31.
ImageArchitectures imageArchitectures(std::string_view fatBinary) {
    // Each entry header holds its architecture at byte 28 (kind 1: PTX, 2: ELF).
    constexpr uint16_t kEntryKindPtx = 1;
    constexpr size_t kArchOffset = 28;
    ImageArchitectures out;
    uint16_t headerSize = 0;
    if (!readAt(fatBinary, 6, &headerSize)) return out;
    size_t offset = headerSize;
    while (offset < fatBinary.size()) {
        uint16_t kind;
        uint32_t entryHeaderSize, arch;
        uint64_t payloadSize;
        if (!readAt(fatBinary, offset, &kind) || !readAt(fatBinary, offset + 4, &entryHeaderSize) ||
            !readAt(fatBinary, offset + 8, &payloadSize) || entryHeaderSize < kArchOffset + 4 ||
            !readAt(fatBinary, offset + kArchOffset, &arch))
            break;
        const size_t payload = offset + entryHeaderSize;
        if (payload > fatBinary.size() || fatBinary.size() - payload < payloadSize) break;
        const std::string_view bytes = fatBinary.substr(payload, size_t(payloadSize));
        // Zero doubles as "not found yet", so the first ELF entry with a non-zero architecture
        // wins.
        if (kind == kEntryKindElf && out.binary == 0 && bytes.size() >= 4 && bytes.substr(0, 4) == "\x7f" "ELF")
            out.binary = int(arch);
        // The payload is not inspected, so a compressed PTX entry counts too.
        if (kind == kEntryKindPtx && out.ptx == 0) out.ptx = int(arch);
        offset = payload + size_t(payloadSize);
    }
    // A lone cubin for 75 reports 75 for both, while an image with only PTX keeps binary at 0.
    if (out.ptx == 0) out.ptx = out.binary;
    return out;
}

// Builds each record piecemeal: whichever section mentions a kernel first creates its entry, so
// section order does not matter and fields nobody mentions stay unset. An invalid cubin gives an
// empty map.
std::map<std::string, KernelResources, std::less<>> readKernelResources(std::string_view cubin) {
    std::map<std::string, KernelResources, std::less<>> out;
    const CubinElf elf(cubin);
    if (!elf.valid()) return out;
    // Symbol names by index, for the attributes that name a kernel by symbol.
    const auto& symbols = elf.symbols();

    for (const auto& s : elf.sections()) {
        const std::string_view name = s.name;
        // The prefix is 11 characters long, and what follows it is the kernel's name; the reserved
        // sections belong to no kernel.
        if (name.starts_with(".nv.shared.") && !name.starts_with(".nv.shared.reserved")) {
            out[std::string(name.substr(11))].staticSharedBytes = int(s.size);
            continue;
        }
        if (name.starts_with(".text.")) {
            out[std::string(name.substr(6))].codeBytes = uint32_t(s.size);
            continue;
        }
        // Only the exact name matches, so sections with a suffix after .nv.info are passed over.
        if (name != ".nv.info") continue;
        const std::string_view info = s.bytes;
        size_t off = 0;
        while (off + 2 <= info.size()) {
            const uint8_t format = uint8_t(info[off]);
            const uint8_t attr = uint8_t(info[off + 1]);
            off += 2;
            if (format == kFormatNoValue) continue;
            if (format == kFormatByte) { off += 2; continue; }  // padded to two bytes
            if (format == kFormatHalf) { off += 2; continue; }
            // Without a known format the value's length is unknown, so the next attribute cannot
            // be located; only this section is abandoned.
            if (format != kFormatSized) break;  // unknown encoding: stop reading
            uint16_t size;
            if (!readAt(info, off, &size)) break;
            off += 2;
            if (info.size() - off < size) break;
            uint32_t symbol = 0, value = 0;
            // The value is two 32-bit words, a symbol index and a number: with format 0x04,
            // attribute 0x2f, size 8, index 5 and number 12, the kernel named by symbol 5 gets 12
            // registers.
            if (size == 8 && (attr == kAttrRegCount || attr == kAttrFrameSize)) {
                readAt(info, off, &symbol);
                readAt(info, off + 4, &value);
                // An index outside the table or a nameless symbol, such as ELF's null symbol 0,
                // would give no usable key.
                if (symbol < symbols.size() && !symbols[symbol].name.empty()) {
                    auto& k = out[std::string(symbols[symbol].name)];
                    if (attr == kAttrRegCount) k.registersPerThread = int(value);
                    else k.localBytesPerThread = int(value);
                }
            }
            // Steps over the value whether or not it was used, so unrecognised attributes do not
            // disturb the walk.
            off += size;
        }
    }
    return out;
}

}  // namespace vexol::sim::cudart
