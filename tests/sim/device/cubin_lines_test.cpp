// Source lines from a cubin nvcc built: the line table reader on its own, and
// the simulated CUPTI's SASS-to-source correlation answering from it.

#include "sim/device/cubin_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "sim/device/cubin_elf.h"
#include "sim/device/simulated_device.h"

namespace vexol::sim {
namespace {

#if defined(VEXOL_LINE_KERNELS_CUBIN)
// Both paths come from the build. The second macro is used without a check of its own, so a build
// that defines the first must define both.
constexpr const char* kLineInfoCubin = VEXOL_LINE_KERNELS_CUBIN;
constexpr const char* kPlainCubin = VEXOL_LINE_KERNELS_PLAIN_CUBIN;
#else
// Null paths keep the file compiling without the fixtures; SetUp turns them into a skip.
constexpr const char* kLineInfoCubin = nullptr;
constexpr const char* kPlainCubin = nullptr;
#endif

// The lines each fixture kernel spans (fixtures/line_kernels.cu).
struct Kernel {
    const char* name;
    // Both ends are inclusive, and must be updated when an edit to the fixture source moves the
    // kernels.
    uint32_t first, last;
};
// Mangled C++ names, as the cubin's symbols spell them: the first is scale(float*, float, int).
constexpr Kernel kKernels[] = {{"_Z5scalePffi", 3, 6}, {"_Z10accumulatePKfPfi", 8, 12}};

// A file that cannot be opened gives an empty string and no error, which is why SetUp asserts that
// both images hold bytes.
std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CubinLinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp, so readFile is not reached with a null path, and GoogleTest
        // then leaves the test body out.
        if (kLineInfoCubin == nullptr) GTEST_SKIP() << "built without nvcc: no fixture cubins";
        lineInfo = readFile(kLineInfoCubin);
        plain = readFile(kPlainCubin);
        ASSERT_FALSE(lineInfo.empty());
        ASSERT_FALSE(plain.empty());
    }
    // The size of a kernel's code, from the cubin's symbol table.
    static uint64_t codeBytes(const std::string& cubin, std::string_view kernel) {
        const CubinElf elf(cubin);
        for (const auto& s : elf.symbols())
            if (s.name == kernel) return s.size;
        // Zero means the symbol was not found. The caller asserts a size above zero, as otherwise
        // its loop over the code would check nothing and pass.
        return 0;
    }
    std::string lineInfo, plain;
};

TEST_F(CubinLinesTest, EveryInstructionOfAKernelMapsToALineOfThatKernel) {
    const auto table = CubinLineTable::read(lineInfo);
    ASSERT_TRUE(table);
    for (const Kernel& k : kKernels) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(table->hasFunction(k.name));
        const uint64_t size = codeBytes(lineInfo, k.name);
        ASSERT_GT(size, 0u);
        std::set<uint32_t> lines;
        // One step is one 16-byte instruction: code of 384 bytes is looked up at 0, 16 and so on
        // to 368, which makes 24 lookups.
        for (uint64_t pc = 0; pc < size; pc += 16) {
            const auto line = table->lineOf(k.name, pc);
            ASSERT_TRUE(line) << "pc " << pc;
            EXPECT_EQ(line->file, "line_kernels.cu");
            EXPECT_TRUE(line->dir.ends_with("fixtures")) << line->dir;
            EXPECT_GE(line->line, k.first) << "pc " << pc;
            EXPECT_LE(line->line, k.last) << "pc " << pc;
            lines.insert(line->line);
        }
        // A table that gave one line for the whole kernel would pass the range checks above, so at
        // least two different lines are required.
        EXPECT_GE(lines.size(), 2u) << "the code spans several lines";
        // The size is the first offset after the last instruction, so the table must not stretch
        // its last row over it.
        EXPECT_FALSE(table->lineOf(k.name, size)) << "past the code";
    }
    EXPECT_FALSE(table->hasFunction("_Z7missingv"));
    EXPECT_FALSE(table->lineOf("_Z7missingv", 0));
}

// A function without lines must stay distinct from a function that is absent, since the simulated
// CUPTI answers the two with different statuses. Bytes that are not an ELF image give no table at
// all.
TEST_F(CubinLinesTest, WithoutLineInfoFunctionsAreKnownButHaveNoLines) {
    const auto table = CubinLineTable::read(plain);
    ASSERT_TRUE(table);
    for (const Kernel& k : kKernels) {
        EXPECT_TRUE(table->hasFunction(k.name));
        EXPECT_FALSE(table->lineOf(k.name, 0));
    }
    EXPECT_FALSE(CubinLineTable::read("not an ELF image"));
}

TEST_F(CubinLinesTest, TruncatedOrDamagedImagesAreReadWithoutFault) {
    // Every prefix length (in steps) and every flipped byte region: the
    // reader never reads outside the bytes (the sanitizer builds check).
    for (size_t n = 0; n < lineInfo.size(); n += 61) (void)CubinLineTable::read(lineInfo.substr(0, n));
    // Overwrites up to 8 bytes at each step, 0 to 7, then 37 to 44, and so on, cut off at the end
    // of the image. Each round starts from a fresh copy, so the damage does not add up.
    for (size_t at = 0; at < lineInfo.size(); at += 37) {
        std::string damaged = lineInfo;
        for (size_t i = at; i < std::min(at + 8, damaged.size()); ++i) damaged[i] = char(0xff);
        // Either outcome is accepted. When a table still comes back, a lookup is made too, so that
        // damaged rows are used as well as parsed.
        if (auto table = CubinLineTable::read(damaged)) (void)table->lineOf(kKernels[0].name, 16);
    }
}

TEST_F(CubinLinesTest, SimulatedCuptiAnswersFromTheCubinItIsGiven) {
    SimulatedDevice sim({SimDeviceProps{}});
    struct Case {
        const char* what;
        const std::string* cubin;
        const char* function;
        CUptiResult status;
        bool line;
    };
    // The last two cases both lack a line but differ in status: a known function without line
    // information succeeds with empty fields, and an unknown function is an error.
    const Case cases[] = {
        {"line info", &lineInfo, kKernels[0].name, CUPTI_SUCCESS, true},
        {"no line info", &plain, kKernels[0].name, CUPTI_SUCCESS, false},
        {"function not in the module", &lineInfo, "_Z7missingv", CUPTI_ERROR_UNKNOWN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Zeroed first, so a name or line number that the call does not fill reads as null or 0 in
        // the checks below.
        CUpti_GetSassToSourceCorrelationParams p{};
        p.size = CUpti_GetSassToSourceCorrelationParamsSize;
        p.cubin = c.cubin->data();
        p.cubinSize = c.cubin->size();
        p.functionName = c.function;
        p.pcOffset = 16;
        ASSERT_EQ(sim.getSassToSourceCorrelation(&p), c.status);
        if (c.line) {
            ASSERT_NE(p.fileName, nullptr);
            EXPECT_STREQ(p.fileName, "line_kernels.cu");
            ASSERT_NE(p.dirName, nullptr);
            EXPECT_GE(p.lineNumber, kKernels[0].first);
            EXPECT_LE(p.lineNumber, kKernels[0].last);
        } else {
            EXPECT_EQ(p.fileName, nullptr);
            EXPECT_EQ(p.dirName, nullptr);
            EXPECT_EQ(p.lineNumber, 0u);
        }
        // The strings belong to the caller and come from malloc. In the cases without a line the
        // pointers are null, which free accepts.
        std::free(p.fileName);
        std::free(p.dirName);
    }
    // What a cubin without line information answers is a switch.
    sim.setSourceMissStatus(CUPTI_ERROR_UNKNOWN);
    CUpti_GetSassToSourceCorrelationParams p{};
    p.size = CUpti_GetSassToSourceCorrelationParamsSize;
    p.cubin = plain.data();
    p.cubinSize = plain.size();
    p.functionName = kKernels[0].name;
    EXPECT_EQ(sim.getSassToSourceCorrelation(&p), CUPTI_ERROR_UNKNOWN);
}

// A profiler asks once per sampled PC with the same buffer, so the answer for
// a buffer is remembered; a buffer then refilled with another image of the
// same size is answered from its new bytes.
TEST_F(CubinLinesTest, ABufferRefilledWithAnotherImageIsAnsweredFromItsNewBytes) {
    SimulatedDevice sim({SimDeviceProps{}});
    // Both images are padded with zeros to the larger size, so the refilled buffer differs from
    // the old one in its bytes alone, not in its length.
    const size_t size = std::max(lineInfo.size(), plain.size());
    std::string withLines = lineInfo, without = plain;
    withLines.resize(size, '\0');
    without.resize(size, '\0');
    std::string buffer = withLines;
    // Captures buffer by reference, so each call asks about what the buffer holds at that moment.
    auto lineAt16 = [&] {
        CUpti_GetSassToSourceCorrelationParams p{};
        p.size = CUpti_GetSassToSourceCorrelationParamsSize;
        p.cubin = buffer.data();
        p.cubinSize = buffer.size();
        p.functionName = kKernels[0].name;
        p.pcOffset = 16;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns
        // the line number.
        EXPECT_EQ(sim.getSassToSourceCorrelation(&p), CUPTI_SUCCESS);
        std::free(p.fileName);
        std::free(p.dirName);
        return p.lineNumber;
    };
    // Asking repeatedly gives a remembered answer the chance to be used before the bytes change.
    for (int i = 0; i < 3; ++i) EXPECT_GE(lineAt16(), kKernels[0].first);
    // The length stays the same, so the string keeps its storage, and the simulator sees the same
    // address and size with other contents.
    buffer.replace(0, size, without);
    EXPECT_EQ(lineAt16(), 0u) << "the image without line information now in the same buffer";
    buffer.replace(0, size, withLines);
    EXPECT_GE(lineAt16(), kKernels[0].first);
}

}  // namespace
}  // namespace vexol::sim
