#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <random>
#include <string>

#include "core/logger/file_compressor.h"
#include "log_test_util.h"

namespace vexol {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Bytes that do not compress well, spanning several 64 KiB read chunks.
std::string noisyBytes(size_t n) {
    std::mt19937 rng(7);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0x3F);
    return s;
}

TEST(GzipFileCompressorTest, CompressesToExactlyTheOriginalBytes) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65536 * 3 + 17}}) {
        SCOPED_TRACE(size);
        TempDir dir;
        const std::string path = dir.file("r.device.1.log");
        const std::string content = noisyBytes(size);
        test::writeFile(path, content);

        GzipFileCompressor gzip;
        ASSERT_TRUE(gzip.compress(path));
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(test::gunzipFile(path + ".gz"), content);
        const std::string raw = test::readFile(path + ".gz");
        ASSERT_GE(raw.size(), 18u);
        EXPECT_EQ(raw.substr(0, 2), "\x1f\x8b");  // gzip, not a raw zlib stream
        // The system's gzip tool accepts it as well, where there is one.
        if (std::system("command -v gzip >/dev/null 2>&1") == 0) {
            const std::string cmd = "gzip -t '" + path + ".gz'";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
        }
    }
}

TEST(GzipFileCompressorTest, FailuresLeaveTheSourceAlone) {
    GzipFileCompressor gzip;
    EXPECT_FALSE(gzip.compress(""));

    TempDir dir;
    EXPECT_FALSE(gzip.compress(dir.file("missing.log")));
    EXPECT_FALSE(fs::exists(dir.file("missing.log.gz")));

    // The .gz target cannot be created: a directory is in the way.
    const std::string path = dir.file("r.device.1.log");
    test::writeFile(path, "line\n");
    fs::create_directory(path + ".gz");
    EXPECT_FALSE(gzip.compress(path));
    EXPECT_EQ(test::readFile(path), "line\n");
    EXPECT_TRUE(fs::is_directory(path + ".gz"));
}

TEST(GzipFileCompressorTest, ReadErrorIsNotSuccess) {
    // Opening a directory for reading succeeds; reading it fails. Treating
    // that like end of file would delete the source.
    TempDir dir;
    const std::string path = dir.file("r.device.1.log");
    fs::create_directory(path);
    GzipFileCompressor gzip;
    EXPECT_FALSE(gzip.compress(path));
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_FALSE(fs::exists(path + ".gz"));
}

// A program that closes our descriptors while a rotated file is being
// compressed and opens a file of its own under the archive's number: not one
// byte of the archive goes into the program's file.
TEST(GzipFileCompressorTest, ANumberTheProgramReusedMidwayIsNeverWrittenTo) {
    TempDir dir;
    int source[2];
    ASSERT_EQ(::pipe(source), 0);
    const int archive = ::open(dir.file("archive.gz").c_str(), O_WRONLY | O_CREAT, 0644);
    const int programs = ::open(dir.file("program.dat").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(archive, 0);
    ASSERT_GE(programs, 0);
    bool ok = true;
    std::thread compressing([&] { ok = GzipFileCompressor().compressStream(source[0], archive); });
    const std::string block(256 * 1024, 'x');
    ASSERT_EQ(::write(source[1], block.data(), block.size()), static_cast<ssize_t>(block.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::dup2(programs, archive), archive);  // our number now holds the program's file
    // Never waits on a reader that has given up.
    ::fcntl(source[1], F_SETFL, O_NONBLOCK);
    for (int i = 0; i < 8; ++i) (void)!::write(source[1], block.data(), block.size());
    ::close(source[1]);
    compressing.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(fs::file_size(dir.file("program.dat")), 0u);
    ::close(source[0]);
    ::close(archive);
    ::close(programs);
}

}  // namespace
}  // namespace vexol
