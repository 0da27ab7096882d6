// Reading kernels' resources out of the fat binaries nvcc embeds: the
// wrapper, the entries (compressed ones skipped), the ELF sections and the
// .nv.info attributes, with images built here byte by byte.
#include "sim/stack/cudart/fatbin_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vexol::sim::cudart {
namespace {

template <typename T>
void put(std::string& out, T value) {
    // Copies the value's bytes in host order, which gives the little-endian fields these images
    // use only on a little-endian host. Callers name T to fix the field width: put<uint16_t>(info,
    // 8) appends two bytes, not four.
    out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// A minimal cubin: a symbol table naming two kernels, their code and shared
// memory sections and the global .nv.info with their attributes.
std::string makeCubin(bool truncateInfo = false) {
    struct Section {
        std::string name;
        uint32_t type;
        std::string bytes;
        uint64_t size = 0;  // NOBITS size
        uint32_t link = 0;
    };
    // The explicit length keeps the embedded NULs. _Z1av starts at offset 1 and _Z1bv at 7, the
    // two offsets the symbols below refer to.
    std::string strtab("\0_Z1av\0_Z1bv\0", 13);
    std::string symtab(24, '\0');  // symbol 0: null
    // An ELF64 symbol is 24 bytes: a 4-byte name offset, then 20 bytes left zero here. _Z1av
    // becomes symbol 1 and _Z1bv symbol 2, the indexes the attributes use.
    for (uint32_t nameOff : {1u, 7u}) {
        put<uint32_t>(symtab, nameOff);
        symtab.append(std::string(20, '\0'));
    }
    std::string info;
    // Each record takes 12 bytes: format, attribute, a 16-bit payload size of 8, then symbol index
    // and value.
    auto attr = [&](uint8_t a, uint32_t sym, uint32_t value) {
        info += char(0x04);
        info += char(a);
        put<uint16_t>(info, 8);
        put<uint32_t>(info, sym);
        put<uint32_t>(info, value);
    };
    // Only four bytes long, as the value sits where other records keep their size. Taking 0xff for
    // a payload length would jump past every record that follows.
    info += "\x03\x1b"; put<uint16_t>(info, 0xff);  // a half-word attribute, skipped
    attr(0x2f, 1, 40);  // _Z1av: 40 registers
    attr(0x11, 1, 24);  // _Z1av: 24 bytes of local memory
    attr(0x2f, 2, 12);  // _Z1bv: 12 registers
    // Cuts the last 12-byte record in half: its header and two bytes of the symbol index remain,
    // so _Z1bv loses its register count.
    if (truncateInfo) info.resize(info.size() - 6);
    // Order matters: .symtab links to section 2 for its names, and the ELF header names section 1
    // as the section name table. _Z1bv gets neither code nor shared memory, so its missing values
    // can be tested.
    std::vector<Section> sections = {
        {"", 0, ""},
        {".shstrtab", 3, ""},
        {".strtab", 3, strtab},
        {".symtab", 2, symtab, 0, 2},
        {".nv.info", 0x70000000, info},
        {".text._Z1av", 1, std::string(64, '\0')},
        {".nv.shared._Z1av", 8, "", 1280},
        {".nv.shared.reserved.0", 8, "", 16},
    };
    // Offset 0 must hold an empty string for the null section. The first real name, .shstrtab,
    // lands at 1 and .strtab at 11.
    std::string names(1, '\0');
    std::vector<uint32_t> nameOffsets;
    for (auto& s : sections) {
        nameOffsets.push_back(s.name.empty() ? 0 : uint32_t(names.size()));
        if (!s.name.empty()) names += s.name + '\0';
    }
    // Must come before the layout loop, since the offsets of all later sections depend on this
    // table's length.
    sections[1].bytes = names;

    std::string elf(64, '\0');
    std::vector<uint64_t> offsets;
    for (auto& s : sections) {
        offsets.push_back(elf.size());
        elf += s.bytes;
    }
    // The section headers go last: 340 bytes of header and contents, then 8 headers of 64 bytes,
    // 852 in all for the untruncated image. Cutting even one byte therefore damages the header
    // table.
    const uint64_t shoff = elf.size();
    for (size_t i = 0; i < sections.size(); ++i) {
        const auto& s = sections[i];
        put<uint32_t>(elf, nameOffsets[i]);
        put<uint32_t>(elf, s.type);
        put<uint64_t>(elf, 0);
        put<uint64_t>(elf, 0);
        put<uint64_t>(elf, offsets[i]);
        // Type 8 (NOBITS) occupies no bytes in the file, so its size comes from the separate
        // field: 1280 for _Z1av's shared memory.
        put<uint64_t>(elf, s.type == 8 ? s.size : s.bytes.size());
        put<uint32_t>(elf, s.link);
        put<uint32_t>(elf, 0);
        put<uint64_t>(elf, 1);
        put<uint64_t>(elf, s.type == 2 ? 24 : 0);
    }
    // The literal is split after \x7f because the E of ELF is a hex digit and would be read as
    // part of the escape.
    std::memcpy(elf.data(), "\x7f" "ELF\x02\x01\x01", 7);
    std::memcpy(elf.data() + 40, &shoff, 8);
    const uint16_t shentsize = 64, shnum = uint16_t(sections.size()), shstrndx = 1;
    std::memcpy(elf.data() + 58, &shentsize, 2);
    std::memcpy(elf.data() + 60, &shnum, 2);
    std::memcpy(elf.data() + 62, &shstrndx, 2);
    return elf;
}

// A fat binary holding the given (kind, payload) entries, each built for
// the architecture `archs` gives it (none when absent).
std::string makeFatBinary(const std::vector<std::pair<uint16_t, std::string>>& entries,
                          const std::vector<uint32_t>& archs = {}) {
    std::string body;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& [kind, payload] = entries[i];
        put<uint16_t>(body, kind);
        put<uint16_t>(body, 0x0101);
        // The header size, which tells a reader where the payload starts; the fields written here
        // have to keep adding up to 64.
        put<uint32_t>(body, 64);
        put<uint64_t>(body, payload.size());
        body.append(12, '\0');
        put<uint32_t>(body, i < archs.size() ? archs[i] : 0);  // byte 28 of the entry
        body.append(32, '\0');
        body += payload;
    }
    std::string fat;
    put<uint32_t>(fat, 0xBA55ED50);
    put<uint16_t>(fat, 1);
    put<uint16_t>(fat, 16);
    // Counts the entries only, without this 16-byte header.
    put<uint64_t>(fat, body.size());
    return fat + body;
}

TEST(FatbinReaderTest, ReadsRegistersSharedAndLocalMemoryAndCodeSizePerKernel) {
    const auto kernels = readKernelResources(makeCubin());
    ASSERT_EQ(kernels.count("_Z1av"), 1u);
    const auto& a = kernels.at("_Z1av");
    EXPECT_EQ(a.registersPerThread, 40);
    EXPECT_EQ(a.localBytesPerThread, 24);
    EXPECT_EQ(a.staticSharedBytes, 1280);
    EXPECT_EQ(a.codeBytes, 64u);
    ASSERT_EQ(kernels.count("_Z1bv"), 1u);
    EXPECT_EQ(kernels.at("_Z1bv").registersPerThread, 12);
    EXPECT_FALSE(kernels.at("_Z1bv").staticSharedBytes.has_value());
    // The reserved section shares the .nv.shared. prefix with kernel sections, but what follows
    // the prefix is not a kernel name.
    EXPECT_EQ(kernels.count("reserved.0"), 0u);
}

TEST(FatbinReaderTest, DamagedImagesYieldWhatCanBeRead) {
    // A truncated attribute list keeps the attributes before the cut.
    auto kernels = readKernelResources(makeCubin(/*truncateInfo=*/true));
    EXPECT_EQ(kernels.at("_Z1av").registersPerThread, 40);
    // _Z1bv may be absent or present without a count; testing count first keeps at() from
    // throwing.
    EXPECT_FALSE(kernels.count("_Z1bv") && kernels.at("_Z1bv").registersPerThread);
    // Cut anywhere, an image never faults and never invents values.
    const std::string cubin = makeCubin();
    // The cuts leave nothing, part of the ELF header, the header alone with its table offset
    // pointing past the end, 426 of 852 bytes (inside the second section header), and all but the
    // last byte.
    for (size_t cut : {size_t(0), size_t(10), size_t(64), cubin.size() / 2, cubin.size() - 1}) {
        SCOPED_TRACE(cut);
        for (const auto& [name, r] : readKernelResources(cubin.substr(0, cut))) {
            if (r.registersPerThread) EXPECT_TRUE(*r.registersPerThread == 40 || *r.registersPerThread == 12);
        }
    }
}

TEST(FatbinReaderTest, FirstUncompressedCubinIsTheModule) {
    const std::string cubin = makeCubin();
    // The compressed entries carry the same kind and header layout as a cubin, so only the payload
    // can tell them apart. The space after \xfd ends the escape, as the c that follows is a hex
    // digit.
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, std::string>> entries;
        bool found;
    } cases[] = {
        {"one cubin", {{2, cubin}}, true},
        {"ptx first", {{1, "ptx text"}, {2, cubin}}, true},
        {"compressed cubin skipped", {{2, "\x28\xb5\x2f\xfd compressed"}, {2, cubin}}, true},
        {"only compressed", {{2, "\x28\xb5\x2f\xfd compressed"}}, false},
        {"no entries", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fat = makeFatBinary(c.entries);
        auto found = firstCubin(fat);
        ASSERT_EQ(found.has_value(), c.found);
        if (c.found) EXPECT_EQ(*found, cubin);
        // Truncated mid-entry: nothing.
        EXPECT_FALSE(firstCubin(std::string_view(fat).substr(0, fat.size() - 1)).has_value());
    }
}

// What cudaFuncGetAttributes reports as ptxVersion and binaryVersion (CUB
// refuses to run when they are not the architectures it was built for).
TEST(FatbinReaderTest, ArchitecturesAreTheCubinsSmAndThePtxEntrysVirtualArchitecture) {
    const std::string cubin = makeCubin();
    // Zero stands for an architecture not found. With no PTX entry, ptx takes the cubin's value,
    // as in the first case; with no cubin, binary stays 0 even though PTX is there.
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, std::string>> entries;
        std::vector<uint32_t> archs;
        int binary, ptx;
    } cases[] = {
        {"sm_75 only", {{2, cubin}}, {75}, 75, 75},
        {"compute_75 ptx and sm_80 cubin", {{1, "ptx"}, {2, cubin}}, {75, 80}, 80, 75},
        {"compressed cubin skipped, as the module is",
         {{2, "\x28\xb5\x2f\xfd compressed"}, {2, cubin}}, {90, 86}, 86, 86},
        {"ptx only", {{1, "ptx"}}, {75}, 0, 75},
        {"no entries", {}, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageArchitectures a = imageArchitectures(makeFatBinary(c.entries, c.archs));
        EXPECT_EQ(a.binary, c.binary);
        EXPECT_EQ(a.ptx, c.ptx);
    }
    EXPECT_EQ(imageArchitectures("short").binary, 0);
}

TEST(FatbinReaderTest, WrapperMustBeNvccs) {
    const std::string fat = makeFatBinary({{2, makeCubin()}});
    struct Wrapper {
        int magic;
        int version;
        const unsigned long long* data;
        void* filename;
    };
    // Rounds up to whole 8-byte words, so the image is aligned as the wrapper's pointer type
    // demands: 932 bytes take 117 words, or 936 bytes.
    std::vector<unsigned long long> aligned((fat.size() + 7) / 8);
    std::memcpy(aligned.data(), fat.data(), fat.size());
    Wrapper good{0x466243B1, 1, aligned.data(), nullptr};
    // The wrapper carries no length, so it has to come from the image's own header: 16 + 916 gives
    // 932, without the padding of the last word.
    EXPECT_EQ(fatBinaryImage(&good), std::string_view(fat));
    Wrapper wrongMagic{0x12345678, 1, aligned.data(), nullptr};
    EXPECT_TRUE(fatBinaryImage(&wrongMagic).empty());
    Wrapper noData{0x466243B1, 1, nullptr, nullptr};
    EXPECT_TRUE(fatBinaryImage(&noData).empty());
    EXPECT_TRUE(fatBinaryImage(nullptr).empty());
}

}  // namespace
}  // namespace vexol::sim::cudart
