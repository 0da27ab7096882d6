/*
 * Turns an image of unknown format into a ModuleImage by looking at its leading bytes. Both
 * readModuleImage overloads test for an ELF cubin, a fat binary and PTX, then hand over to
 * fromCubin, fromFatBinary or fromPtx, which fill in the kernels and variables. The overload
 * taking a bare pointer must first find the length, from the format's own headers or from the
 * terminator of the text. Input that no reader accepts keeps the default kind, Unreadable.
 */
#include "sim/stack/cuda/module_image.h"

#include <cstdint>
#include <cstring>

#include "sim/device/cubin_elf.h"
#include "sim/stack/cuda/driver_api.h"
#include "sim/stack/cuda/ptx_reader.h"

namespace vexol::sim::driver {
namespace {

constexpr uint32_t kFatBinaryMagic = 0xBA55ED50;
constexpr int kFatBinaryWrapperMagic = 0x466243B1;
constexpr uint8_t kObjectSymbol = 1;  // STT_OBJECT

// The literal is split because a hex escape takes as many hex digits as follow it, and the E of
// ELF would be read as one of them.
bool isElf(std::string_view b) { return b.size() >= 4 && b.substr(0, 4) == "\x7f" "ELF"; }

ModuleImage fromCubin(std::string_view cubin) {
    ModuleImage m;
    m.kind = ModuleImage::Kind::Cubin;
    m.bytes.assign(cubin);
    m.kernels = runtime().readKernelResources(cubin);
    const CubinElf elf(cubin);
    for (const auto& s : elf.symbols())
        if (s.type == kObjectSymbol && !s.name.empty()) m.variables[std::string(s.name)] = size_t(s.size);
    // Every function of the cubin is a kernel only if it has code of its own.
    std::erase_if(m.kernels, [](const auto& k) { return !k.second.codeBytes; });
    return m;
}

ModuleImage fromPtx(std::string_view ptx) {
    ModuleImage m;
    m.kind = ModuleImage::Kind::Ptx;
    m.bytes.assign(ptx);
    const PtxModule module = readPtx(ptx);
    for (const auto& k : module.kernels) m.kernels[k.name] = k.resources;
    for (const auto& v : module.variables) m.variables[v.name] = v.size;
    return m;
}

// The fat binary starting at `data` (its header gives its length).
std::string_view fatBinaryAt(const void* data) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t magic;
    uint16_t headerSize;
    uint64_t size;
    std::memcpy(&magic, p, 4);
    if (magic != kFatBinaryMagic) return {};
    std::memcpy(&headerSize, p + 6, 2);
    std::memcpy(&size, p + 8, 8);
    if (headerSize < 16 || size > (uint64_t{1} << 34)) return {};
    // The size field leaves out the header, so both are added: a header of 16 and a size of 1000
    // give a view of 1016 bytes.
    return {reinterpret_cast<const char*>(p), size_t(headerSize) + size_t(size)};
}

ModuleImage fromFatBinary(std::string_view fat) {
    if (auto cubin = runtime().firstCubin(fat)) return fromCubin(*cubin);
    ModuleImage m;
    m.bytes.assign(fat);
    return m;
}

// The ELF header's own account of its length (sections or program headers
// last), for a cubin passed by pointer alone.
size_t elfLength(const unsigned char* p) {
    uint64_t shoff, phoff;
    uint16_t shentsize, shnum, phentsize, phnum;
    std::memcpy(&phoff, p + 32, 8);
    std::memcpy(&shoff, p + 40, 8);
    std::memcpy(&phentsize, p + 54, 2);
    std::memcpy(&phnum, p + 56, 2);
    std::memcpy(&shentsize, p + 58, 2);
    std::memcpy(&shnum, p + 60, 2);
    size_t end = std::max<uint64_t>(shoff + uint64_t(shentsize) * shnum, phoff + uint64_t(phentsize) * phnum);
    // Section contents may lie past the header table: take the furthest.
    for (uint16_t i = 0; i < shnum; ++i) {
        uint64_t off, size;
        uint32_t type;
        const unsigned char* sh = p + shoff + uint64_t(i) * shentsize;
        std::memcpy(&type, sh + 4, 4);
        std::memcpy(&off, sh + 24, 8);
        std::memcpy(&size, sh + 32, 8);
        // A no-bits section has a size but takes no room in the file, so counting it would stretch
        // the view past the image.
        if (type != CubinElf::kNoBits) end = std::max<uint64_t>(end, off + size);
    }
    return end;
}

}  // namespace

ModuleImage readModuleImage(std::string_view bytes) {
    if (isElf(bytes)) return fromCubin(bytes);
    if (bytes.size() >= 16) {
        uint32_t magic;
        std::memcpy(&magic, bytes.data(), 4);
        if (magic == kFatBinaryMagic) return fromFatBinary(bytes);
    }
    if (isPtx(bytes)) return fromPtx(bytes);
    ModuleImage m;
    m.bytes.assign(bytes);
    return m;
}

ModuleImage readModuleImage(const void* data) {
    if (data == nullptr) return {};
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t magic;
    std::memcpy(&magic, p, 4);
    if (magic == 0x464c457f) return fromCubin({reinterpret_cast<const char*>(p), elfLength(p)});
    if (magic == kFatBinaryMagic) return fromFatBinary(fatBinaryAt(data));
    if (int(magic) == kFatBinaryWrapperMagic) return fromFatBinary(runtime().fatBinaryImage(data));
    // Otherwise text: PTX is NUL-terminated.
    const std::string_view text(static_cast<const char*>(data));
    if (isPtx(text)) return fromPtx(text);
    // With no known length there are no bytes to keep, so the result is empty and loadModule
    // rejects it. The overload with a length keeps unknown bytes instead, and those do load.
    return {};
}

}  // namespace vexol::sim::driver
