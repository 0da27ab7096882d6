#include "core/logger/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/debug_logger.h"
#include "log_test_util.h"
#include "support/json_check.h"

namespace vexol {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// A record carrying a fixed line.
class FixedRecord : public IJsonSerializable {
public:
    FixedRecord(Channel channel, std::string line) : channel_(channel), line_(std::move(line)) {}
    std::string buildJson() const override { return line_; }
    Channel channel() const override { return channel_; }

private:
    Channel channel_;
    std::string line_;
};

// A valid JSON line of exactly `length` bytes (at least 12).
std::string lineOfLength(size_t length, char fill = 'x') {
    return "{\"v\":\"" + std::string(length - 8, fill) + "\"}";
}

Logger::Options optionsFor(const std::string& base) {
    Logger::Options o;
    o.basePath = base;
    return o;
}

// Turns console diagnostics on and captures stderr for one test.
class ConsoleCapture {
public:
    ConsoleCapture() {
        DebugLogger::setEnabled(true);
        testing::internal::CaptureStderr();
    }
    ~ConsoleCapture() {
        if (!taken_) testing::internal::GetCapturedStderr();
        DebugLogger::setEnabled(false);
    }
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

TEST(LoggerTest, BasePathsGiveTheThreeChannelFiles) {
    struct Case {
        std::string base;
        std::string prefix;  // relative to the temp dir
    };
    const Case cases[] = {
        {"run.log", "run"},
        {"run", "run"},
        {"out.txt", "out.txt"},
        {"new/nested/dir/run.log", "new/nested/dir/run"},  // directories are created
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        TempDir dir;
        Logger logger;
        ASSERT_TRUE(logger.open(optionsFor(dir.file(c.base))));
        logger.write(FixedRecord(Channel::Device, "{\"d\":1}"));
        logger.write(FixedRecord(Channel::Scope, "{\"s\":1}"));
        logger.write(FixedRecord(Channel::System, "{\"y\":1}"));
        logger.close();
        EXPECT_EQ(test::readFile(dir.file(c.prefix + ".device.log")), "{\"d\":1}\n");
        EXPECT_EQ(test::readFile(dir.file(c.prefix + ".scope.log")), "{\"s\":1}\n");
        EXPECT_EQ(test::readFile(dir.file(c.prefix + ".system.log")), "{\"y\":1}\n");
    }
}

TEST(LoggerTest, RoutesRecordsByChannel) {
    TempDir dir;
    Logger logger;
    ASSERT_TRUE(logger.open(optionsFor(dir.file("r.log"))));
    EXPECT_EQ(logger.resolveChannel(Channel::All), nullptr);
    EXPECT_EQ(logger.resolveChannel(static_cast<Channel>(-1)), nullptr);
    ASSERT_NE(logger.resolveChannel(Channel::Device), nullptr);
    EXPECT_TRUE(logger.resolveChannel(Channel::Device)->isOpen());

    ConsoleCapture console;
    logger.write(FixedRecord(Channel::All, "{\"all\":1}"));
    logger.write(FixedRecord(Channel::Scope, "{\"scope\":1}"));
    logger.write(FixedRecord(static_cast<Channel>(4), "{\"bad\":1}"));  // dropped silently
    logger.write(FixedRecord(static_cast<Channel>(-3), "{\"bad\":2}"));
    logger.close();
    EXPECT_EQ(console.take(), "");
    EXPECT_EQ(test::snapshotDir(dir.path()), (Files{{"r.device.log", "{\"all\":1}\n"},
                                                     {"r.scope.log", "{\"all\":1}\n{\"scope\":1}\n"},
                                                     {"r.system.log", "{\"all\":1}\n"}}));
}

TEST(LoggerTest, EmptyBasePathWritesNothingAndSaysNothing) {
    ConsoleCapture console;
    Logger logger;
    EXPECT_FALSE(logger.open(Logger::Options{}));
    logger.write(FixedRecord(Channel::All, "{}"));
    logger.write(FixedRecord(Channel::Device, "{}"));
    EXPECT_EQ(logger.resolveChannel(Channel::Device), nullptr);
    logger.close();
    logger.close();
    EXPECT_EQ(console.take(), "");
}

TEST(LoggerTest, ReopenAppendsAndCountsTheExistingSize) {
    TempDir dir;
    test::writeFile(dir.file("r.device.log"), lineOfLength(59) + "\n");  // 60 bytes already
    Logger::Options o = optionsFor(dir.file("r"));
    o.maxBytes = 100;
    o.compressRotated = false;
    Logger logger;
    ASSERT_TRUE(logger.open(o));
    logger.write(FixedRecord(Channel::Device, lineOfLength(29, 'a')));  // 90: fits
    logger.write(FixedRecord(Channel::Device, lineOfLength(29, 'b')));  // 120: rotates first
    logger.close();
    EXPECT_EQ(test::readFile(dir.file("r.device.1.log")),
              lineOfLength(59) + "\n" + lineOfLength(29, 'a') + "\n");
    EXPECT_EQ(test::readFile(dir.file("r.device.log")), lineOfLength(29, 'b') + "\n");
}

TEST(LoggerTest, RotationThresholds) {
    struct Case {
        const char* label;
        uint64_t maxBytes;
        std::vector<size_t> lineLengths;
        // Expected lines per file: active first, then .1, .2, ...
        std::vector<std::vector<size_t>> files;
    };
    const Case cases[] = {
        {"maxBytes 0 never rotates", 0, {60, 60, 60, 5000}, {{60, 60, 60, 5000}}},
        {"60+1 fits, the next 61 would make 122 > 100", 100, {60, 60}, {{60}, {60}}},
        {"exactly full is allowed", 100, {49, 49}, {{49, 49}}},
        {"one byte over rotates", 100, {49, 50}, {{50}, {49}}},
        {"an oversized line lands alone, even in an empty file", 100, {200, 20, 200},
         {{200}, {20}, {200}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Logger::Options o = optionsFor(dir.file("r"));
        o.maxBytes = c.maxBytes;
        o.compressRotated = false;
        Logger logger;
        ASSERT_TRUE(logger.open(o));
        char fill = 'a';
        std::vector<std::string> written;
        for (size_t len : c.lineLengths) {
            written.push_back(lineOfLength(len, fill++));
            logger.write(FixedRecord(Channel::Device, written.back()));
        }
        logger.close();
        // Rebuild the expected files from the lengths, oldest file holding the first lines.
        size_t next = 0;
        std::vector<std::string> expected(c.files.size());
        for (size_t f = c.files.size(); f-- > 0;)
            for (size_t len : c.files[f]) {
                ASSERT_EQ(written[next].size(), len);
                expected[f] += written[next++] + "\n";
            }
        EXPECT_EQ(test::readFile(dir.file("r.device.log")), expected[0]);
        for (size_t f = 1; f < expected.size(); ++f)
            EXPECT_EQ(test::readFile(dir.file("r.device." + std::to_string(f) + ".log")),
                      expected[f]);
    }
}

TEST(LoggerTest, RotatedFilesAreCompressedAndCapped) {
    TempDir dir;
    Logger::Options o = optionsFor(dir.file("r.log"));
    o.maxBytes = 64;
    o.maxFiles = 2;
    Logger logger;
    ASSERT_TRUE(logger.open(o));
    for (char c = 'a'; c <= 'e'; ++c) logger.write(FixedRecord(Channel::Device, lineOfLength(40, c)));
    logger.close();
    EXPECT_EQ(test::snapshotDir(dir.path()),
              (Files{{"r.device.log", lineOfLength(40, 'e') + "\n"},
                     {"r.device.1.log.gz", lineOfLength(40, 'd') + "\n"},
                     {"r.device.2.log.gz", lineOfLength(40, 'c') + "\n"},
                     {"r.scope.log", ""},
                     {"r.system.log", ""}}));
}

TEST(LoggerTest, FlushEveryWriteMakesLinesVisibleAtOnce) {
    TempDir dir;
    Logger::Options o = optionsFor(dir.file("r"));
    o.flushEveryWrite = true;
    Logger logger;
    ASSERT_TRUE(logger.open(o));
    logger.write(FixedRecord(Channel::System, "{\"a\":1}"));
    EXPECT_EQ(test::readFile(dir.file("r.system.log")), "{\"a\":1}\n");

    o.flushEveryWrite = false;
    ASSERT_TRUE(logger.open(o));  // reopening closes (and flushes) the old channels
    logger.write(FixedRecord(Channel::System, "{\"b\":2}"));
    EXPECT_EQ(test::readFile(dir.file("r.system.log")), "{\"a\":1}\n");
    logger.flush();
    EXPECT_EQ(test::readFile(dir.file("r.system.log")), "{\"a\":1}\n{\"b\":2}\n");
}

TEST(LoggerTest, LinesLargerThanTheWriteBufferKeepTheirOrder) {
    TempDir dir;
    Logger logger;
    ASSERT_TRUE(logger.open(optionsFor(dir.file("r"))));
    const std::vector<std::string> lines = {lineOfLength(100, 'a'), lineOfLength(70000, 'b'),
                                            lineOfLength(65535, 'c'), lineOfLength(65536, 'd'),
                                            lineOfLength(300000, 'e'), lineOfLength(12, 'f')};
    std::string expected;
    for (const std::string& l : lines) {
        logger.write(FixedRecord(Channel::Device, l));
        expected += l + "\n";
    }
    logger.close();
    EXPECT_EQ(test::readFile(dir.file("r.device.log")), expected);
}

TEST(LoggerTest, WritesAfterCloseAreDroppedAndAClosedChannelSaysSo) {
    TempDir dir;
    Logger logger;
    ASSERT_TRUE(logger.open(optionsFor(dir.file("r"))));
    logger.write(FixedRecord(Channel::Device, "{\"a\":1}"));
    logger.close();

    ConsoleCapture console;
    logger.write(FixedRecord(Channel::Device, "{\"b\":2}"));  // no channels: silent
    EXPECT_EQ(console.take(), "");
    EXPECT_EQ(test::readFile(dir.file("r.device.log")), "{\"a\":1}\n");

    Logger::LogChannel channel("scope", optionsFor(dir.file("r")));
    EXPECT_TRUE(channel.isOpen());
    channel.close();
    EXPECT_FALSE(channel.isOpen());
    ConsoleCapture console2;
    channel.write("{\"c\":3}");
    EXPECT_EQ(console2.take(),
              "[VEXOL-ERROR] core/logger/logger:83: Write failed: Channel 'scope' is not opened\n");
}

TEST(LoggerTest, UnopenableFileIsReportedAndRetriedOnEveryWrite) {
    struct Case {
        const char* label;
        void (*block)(const TempDir&);  // makes r.device.log unopenable
        void (*unblock)(const TempDir&);
        std::string base;
        bool wholeDirectoryBlocked;
    };
    const Case cases[] = {
        {"directory cannot be created (a regular file is in the way)",
         [](const TempDir& d) { test::writeFile(d.file("blocker"), "x"); },
         [](const TempDir& d) { fs::remove(d.file("blocker")); }, "blocker/sub/r", true},
        {"the file name is taken by a directory",
         [](const TempDir& d) { fs::create_directories(d.file("r.device.log/x")); },
         [](const TempDir& d) { fs::remove_all(d.file("r.device.log")); }, "r", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        c.block(dir);
        const std::string active = fs::path(dir.file(c.base + ".device.log")).string();
        auto openFailedFor = [&](const std::string& channel) {
            return "[VEXOL-ERROR] core/logger/logger:62: Failed to open log file: " +
                   fs::path(dir.file(c.base + "." + channel + ".log")).string() + "\n";
        };
        const std::string openFailed = openFailedFor("device");
        const std::string atOpen =
            c.wholeDirectoryBlocked
                ? openFailed + openFailedFor("scope") + openFailedFor("system")
                : openFailed;
        const std::string streamBad =
            "[VEXOL-ERROR] core/logger/logger:88: Write failed: Stream bad for 'device'\n";
        Logger logger;
        {
            ConsoleCapture console;
            EXPECT_TRUE(logger.open(optionsFor(dir.file(c.base))));  // still true
            logger.write(FixedRecord(Channel::Device, "{\"lost\":1}"));
            logger.write(FixedRecord(Channel::Device, "{\"lost\":2}"));
            EXPECT_EQ(console.take(), atOpen + openFailed + streamBad + openFailed + streamBad);
        }
        {
            // Debug output off: same behaviour, nothing printed.
            testing::internal::CaptureStderr();
            logger.write(FixedRecord(Channel::Device, "{\"lost\":3}"));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        }
        c.unblock(dir);
        logger.write(FixedRecord(Channel::Device, "{\"kept\":1}"));
        logger.close();
        EXPECT_EQ(test::readFile(active), "{\"kept\":1}\n");
    }
}

TEST(LoggerTest, WriteErrorPersistsUntilClose) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    fs::create_symlink("/dev/full", dir.file("r.device.log"));
    Logger::Options o = optionsFor(dir.file("r"));
    o.flushEveryWrite = true;  // the error surfaces at the flush of the first line
    Logger logger;
    ASSERT_TRUE(logger.open(o));
    ConsoleCapture console;
    logger.write(FixedRecord(Channel::Device, "{\"a\":1}"));
    logger.write(FixedRecord(Channel::Device, "{\"b\":2}"));
    logger.write(FixedRecord(Channel::Device, "{\"c\":3}"));
    logger.write(FixedRecord(Channel::Scope, "{\"s\":1}"));  // other channels unaffected
    logger.close();
    const std::string streamBad =
        "[VEXOL-ERROR] core/logger/logger:88: Write failed: Stream bad for 'device'\n";
    EXPECT_EQ(console.take(), streamBad + streamBad);
    EXPECT_EQ(test::readFile(dir.file("r.scope.log")), "{\"s\":1}\n");
}

TEST(LoggerTest, FailedRenameKeepsWritingToTheSameFile) {
    TempDir dir;
    // Rotated file 1 is a non-empty directory: the active file cannot move.
    fs::create_directories(dir.file("r.device.1.log/x"));
    Logger::Options o = optionsFor(dir.file("r"));
    o.maxBytes = 50;
    o.maxFiles = 1;
    Logger logger;
    ASSERT_TRUE(logger.open(o));
    ConsoleCapture console;
    std::string expected;
    for (char c = 'a'; c <= 'd'; ++c) {
        logger.write(FixedRecord(Channel::Device, lineOfLength(30, c)));
        expected += lineOfLength(30, c) + "\n";
    }
    logger.close();
    EXPECT_EQ(console.take(), "");  // rotation reports nothing
    EXPECT_EQ(test::readFile(dir.file("r.device.log")), expected);
}

TEST(LoggerTest, UncreatableGzipTargetKeepsThePlainRotatedFile) {
    TempDir dir;
    fs::create_directories(dir.file("r.device.1.log.gz/x"));
    Logger::Options o = optionsFor(dir.file("r"));
    o.maxBytes = 50;
    o.maxFiles = 1;
    Logger logger;
    ASSERT_TRUE(logger.open(o));
    ConsoleCapture console;
    logger.write(FixedRecord(Channel::Device, lineOfLength(30, 'a')));
    logger.write(FixedRecord(Channel::Device, lineOfLength(30, 'b')));
    logger.close();
    EXPECT_EQ(console.take(), "");
    EXPECT_EQ(test::readFile(dir.file("r.device.1.log")), lineOfLength(30, 'a') + "\n");
    EXPECT_EQ(test::readFile(dir.file("r.device.log")), lineOfLength(30, 'b') + "\n");
}

}  // namespace
}  // namespace vexol
