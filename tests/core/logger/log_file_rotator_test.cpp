/*
 * Runs the rotator against real files in a temporary directory, covering the shift and drop of
 * numbered files, the clean-up of leftovers and a rename that fails; the names it builds are
 * checked without files. The other tests lay out files, call the rotator once and compare what is
 * left by name and content. Snapshots show archives decompressed, so expected values are plain
 * text. The compressor passed in here works within the call, which is why results can be checked
 * as soon as rotate returns.
 */
#include "core/logger/log_file_rotator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "log_test_util.h"

namespace vexol {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

TEST(LogFileRotatorTest, FileNames) {
    struct Case {
        std::string basePath;
        std::string channel;
        std::string prefix;
        std::string active;
        std::string rotated12;
    };
    // Only a trailing lower-case .log is stripped, and only when some file name remains before it:
    // /a/x.y.log gives /a/x.y, while /a/.log is kept whole.
    const Case cases[] = {
        {"/a/run.log", "device", "/a/run", "/a/run.device.log", "/a/run.device.12.log"},
        {"/a/run", "scope", "/a/run", "/a/run.scope.log", "/a/run.scope.12.log"},
        {"/a/run.txt", "system", "/a/run.txt", "/a/run.txt.system.log", "/a/run.txt.system.12.log"},
        {"/a/run.LOG", "device", "/a/run.LOG", "/a/run.LOG.device.log", "/a/run.LOG.device.12.log"},
        {"run.log", "device", "run", "run.device.log", "run.device.12.log"},
        {"/a/x.y.log", "device", "/a/x.y", "/a/x.y.device.log", "/a/x.y.device.12.log"},
        {"/a/.log", "device", "/a/.log", "/a/.log.device.log", "/a/.log.device.12.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.basePath);
        const LogFileRotator rotator({c.basePath, c.channel, 100, true}, nullptr);
        EXPECT_EQ(rotator.basePrefix(), c.prefix);
        EXPECT_EQ(rotator.activePath(), c.active);
        EXPECT_EQ(rotator.rotatedPath(12), c.rotated12);
        EXPECT_EQ(rotator.rotatedPath(1), c.prefix + "." + c.channel + ".1.log");
    }
}

// Each case starts from a directory of files (".gz" ones are written
// compressed) and compares the directory after one rotation, ".gz" files
// decompressed.
TEST(LogFileRotatorTest, RotationTable) {
    struct Case {
        const char* label;
        uint64_t maxFiles;
        bool compress;
        Files before;
        // The comparison is exact, so a name left out here must be gone from the directory after
        // the rotation.
        Files after;
    };
    // With maxFiles 3 and numbers 1 to 3 taken, 3 is dropped, 2 becomes 3, 1 becomes 2 and the
    // active file becomes 1. Numbers beyond the limit stay where they are, as file 2 does in the
    // maxFiles 0 case. Only the freshly rotated file is compressed: an older plain file that
    // shifts stays plain.
    const Case cases[] = {
        {"shift compressed files and drop the oldest",
         3, true,
         {{"r.device.log", "A"}, {"r.device.1.log.gz", "1"}, {"r.device.2.log.gz", "2"},
          {"r.device.3.log.gz", "3"}},
         {{"r.device.1.log.gz", "A"}, {"r.device.2.log.gz", "1"}, {"r.device.3.log.gz", "2"}}},
        {"maxFiles 1 replaces both forms of number 1",
         1, true,
         {{"r.device.log", "A"}, {"r.device.1.log", "p"}, {"r.device.1.log.gz", "z"}},
         {{"r.device.1.log.gz", "A"}}},
        {"maxFiles 0 behaves as 1",
         0, true,
         {{"r.device.log", "A"}, {"r.device.1.log.gz", "z"}, {"r.device.2.log.gz", "kept"}},
         {{"r.device.1.log.gz", "A"}, {"r.device.2.log.gz", "kept"}}},
        {"plain files shift when compression is off",
         2, false,
         {{"r.device.log", "A"}, {"r.device.1.log", "1"}, {"r.device.2.log", "2"}},
         {{"r.device.1.log", "A"}, {"r.device.2.log", "1"}}},
        // A plain file beside a .gz is one whose compression never finished:
        // complete, so it moves with its number instead of being overwritten.
        {"plain and compressed files of one number move together",
         3, false,
         {{"r.device.log", "A"}, {"r.device.1.log", "p1"}, {"r.device.1.log.gz", "z1"}},
         {{"r.device.1.log", "A"}, {"r.device.2.log", "p1"}, {"r.device.2.log.gz", "z1"}}},
        {"a killed compression's plain file is never overwritten by the next rotation",
         3, true,
         {{"r.device.log", "A"}, {"r.device.1.log", "complete"}, {"r.device.1.log.gz", ""}},
         {{"r.device.1.log.gz", "A"}, {"r.device.2.log", "complete"}, {"r.device.2.log.gz", ""}}},
        {"missing active file: only shift and drop",
         3, true,
         {{"r.device.1.log.gz", "1"}, {"r.device.3.log.gz", "3"}},
         {{"r.device.2.log.gz", "1"}}},
        {"gaps are kept",
         4, true,
         {{"r.device.log", "A"}, {"r.device.2.log", "2"}},
         {{"r.device.1.log.gz", "A"}, {"r.device.3.log", "2"}}},
        {"empty active file compresses to an empty stream",
         2, true,
         {{"r.device.log", ""}},
         {{"r.device.1.log.gz", ""}}},
        {"other channels are untouched",
         2, true,
         {{"r.device.log", "A"}, {"r.scope.log", "S"}, {"r.scope.1.log.gz", "s1"}},
         {{"r.device.1.log.gz", "A"}, {"r.scope.log", "S"}, {"r.scope.1.log.gz", "s1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        for (const auto& [name, content] : c.before) {
            // Empty content still becomes a valid gzip stream, so the killed compression's archive
            // reads back as an empty string and not as a bad archive.
            if (name.ends_with(".gz"))
                test::gzipFile(dir.file(name), content);
            else
                test::writeFile(dir.file(name), content);
        }
        GzipFileCompressor gzip;
        const LogFileRotator rotator({dir.file("r.log"), "device", c.maxFiles, c.compress},
                                     &gzip);
        rotator.rotate();
        EXPECT_EQ(test::snapshotDir(dir.path()), c.after);
    }
}

TEST(LogFileRotatorTest, NoCompressorLeavesRotatedFilePlain) {
    TempDir dir;
    test::writeFile(dir.file("r.device.log"), "A");
    // Compression is asked for, but without a compressor the file only gets its number; it must
    // still be rotated and kept.
    const LogFileRotator rotator({dir.file("r"), "device", 5, true}, nullptr);
    rotator.rotate();
    EXPECT_EQ(test::snapshotDir(dir.path()), (Files{{"r.device.1.log", "A"}}));
}

TEST(LogFileRotatorTest, HugeMaxFilesShiftsOnlyWhatExists) {
    TempDir dir;
    test::writeFile(dir.file("r.device.log"), "A");
    test::gzipFile(dir.file("r.device.1.log.gz"), "1");
    test::gzipFile(dir.file("r.device.7.log.gz"), "7");
    GzipFileCompressor gzip;
    // Adding one to this value wraps to 0, so a loop bound built from maxFiles + 1 would go wrong
    // here too.
    const LogFileRotator rotator({dir.file("r"), "device", UINT64_MAX, true}, &gzip);
    const auto start = std::chrono::steady_clock::now();
    rotator.rotate();
    // Walking every index up to the maximum would never end; a busy machine
    // takes well under a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // Existing files move by one each and the gap stays: 7 becomes 8, not 3.
    EXPECT_EQ(test::snapshotDir(dir.path()),
              (Files{{"r.device.1.log.gz", "A"}, {"r.device.2.log.gz", "1"},
                     {"r.device.8.log.gz", "7"}}));
}

TEST(LogFileRotatorTest, LeftBehindRemovesUnfinishedArchivesAndNamesPlainFiles) {
    TempDir dir;
    test::writeFile(dir.file("r.device.log"), "A");
    test::writeFile(dir.file("r.device.2.log"), "2");
    test::writeFile(dir.file("r.device.10.log"), "10");
    test::gzipFile(dir.file("r.device.3.log.gz"), "3");
    test::writeFile(dir.file(".r.device.1.log.gz.tmp-abc123"), "half an archive");
    // A compressed file's plain copy, set aside to be removed.
    test::writeFile(dir.file(".r.device.4.log.tmp-removed"), "4");
    test::writeFile(dir.file(".r.scope.1.log.gz.tmp-abc123"), "another channel's");
    test::writeFile(dir.file("r.scope.1.log"), "another channel's");
    const LogFileRotator rotator({dir.file("r"), "device", 100, true}, nullptr);
    // Ordered by number, not by text, which would put 10 before 2. The active file and the
    // finished archive 3 are not named, since neither is a rotated file left plain.
    EXPECT_EQ(rotator.leftBehind(),
              (std::vector<std::string>{rotator.rotatedPath(2), rotator.rotatedPath(10)}));
    EXPECT_FALSE(fs::exists(dir.file(".r.device.1.log.gz.tmp-abc123")));
    EXPECT_FALSE(fs::exists(dir.file(".r.device.4.log.tmp-removed")));
    // Temporary names carry the channel, so one channel's clean-up must not remove an archive that
    // another may still be writing.
    EXPECT_TRUE(fs::exists(dir.file(".r.scope.1.log.gz.tmp-abc123")));
}

TEST(LogFileRotatorTest, FailedRenameOfTheActiveFileLosesNothing) {
    TempDir dir;
    test::writeFile(dir.file("r.device.log"), "A");
    // A non-empty directory where rotated file 1 should go: neither removable
    // nor a rename target.
    fs::create_directory(dir.file("r.device.1.log"));
    // The file inside matters: an empty directory could be removed, and the rename would then
    // succeed.
    test::writeFile(dir.file("r.device.1.log/keep"), "k");
    GzipFileCompressor gzip;
    // With maxFiles 1, number 1 is both the oldest file to drop and the target of the rename, so
    // both steps meet the directory.
    const LogFileRotator rotator({dir.file("r"), "device", 1, true}, &gzip);
    rotator.rotate();
    // A failed rename must leave the text in the active file, and no archive may appear under the
    // number that is taken.
    EXPECT_EQ(test::readFile(dir.file("r.device.log")), "A");
    EXPECT_EQ(test::readFile(dir.file("r.device.1.log/keep")), "k");
    EXPECT_FALSE(fs::exists(dir.file("r.device.1.log.gz")));
}

}  // namespace
}  // namespace vexol
