#include "core/logger/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <csignal>
#include <string>
#include <thread>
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
    // Returned as given, so a test can pass a value outside the enum and see how the logger routes
    // it.
    Channel channel() const override { return channel_; }

private:
    Channel channel_;
    std::string line_;
};

// A valid JSON line of exactly `length` bytes (at least 12).
std::string lineOfLength(size_t length, char fill = 'x') {
    // The frame around the fill takes 8 bytes, so length 12 gives four fill characters. A length
    // below 8 would wrap the unsigned subtraction. The newline the logger adds is not counted:
    // lineOfLength(59) takes 60 bytes on disk.
    return "{\"v\":\"" + std::string(length - 8, fill) + "\"}";
}

// Only the path is set here; a test that needs small limits or another flush mode changes the
// returned options before open().
Logger::Options optionsFor(const std::string& base) {
    Logger::Options o;
    o.basePath = base;
    return o;
}

// Turns console diagnostics on and captures stderr for one test.
class ConsoleCapture {
public:
    // Google Test allows one stderr capture at a time, so a second ConsoleCapture may be built
    // only after take() has ended the first.
    ConsoleCapture() {
        DebugLogger::setEnabled(true);
        testing::internal::CaptureStderr();
    }
    ~ConsoleCapture() {
        // Ends the capture if the test left early, for instance through a failed ASSERT. After
        // take() there is no capture left to end, hence the flag.
        if (!taken_) testing::internal::GetCapturedStderr();
        DebugLogger::setEnabled(false);
    }
    // Call at most once per object: the first call ends the capture and later output goes to the
    // real stderr again.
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
    // A trailing .log is removed before the channel name is added, so "run.log" and "run" give the
    // same files. Another extension stays part of the name: "out.txt" becomes out.txt.device.log.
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
    // All is a routing value with no file of its own, so it resolves to no channel, just like a
    // number outside the enum.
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
    // The whole directory is compared, so a stray file made for a bad channel number would fail
    // too. The All record appears in each of the three files, ahead of the later scope line.
    EXPECT_EQ(test::snapshotDir(dir.path()), (Files{{"r.device.log", "{\"all\":1}\n"},
                                                     {"r.scope.log", "{\"all\":1}\n{\"scope\":1}\n"},
                                                     {"r.system.log", "{\"all\":1}\n"}}));
}

// An empty path means logging is off: open() reports false, yet writes and a repeated close() must
// stay harmless and print nothing even with diagnostics enabled.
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
    // The 60 bytes found at open must count towards this limit. Counting from zero, the two new
    // lines would come to only 60 bytes and no rotation would happen.
    o.maxBytes = 100;
    // Without compression the rotated file keeps the plain name r.device.1.log and can be compared
    // as text.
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
    // Sizes include the newline. 49 and 49 give 50 + 50 = 100, which still fits; 49 and 50 give 50
    // + 51 = 101, which rotates first. In the last case each line starts its own file, and the
    // oldest entry, .3, is expected without content, as when a still empty file is rotated ahead
    // of the first 200-byte line.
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
        // Each line gets its own letter, so two lines of equal length that swap places or files
        // are still noticed.
        char fill = 'a';
        std::vector<std::string> written;
        for (size_t len : c.lineLengths) {
            written.push_back(lineOfLength(len, fill++));
            logger.write(FixedRecord(Channel::Device, written.back()));
        }
        logger.close();
        // Rebuild the expected files from the lengths, oldest file holding the first lines.
        size_t next = 0;
        // Index 0 is the active file and index f is r.device.f.log, the same order as in the case
        // table.
        std::vector<std::string> expected(c.files.size());
        // Walks from the highest index down, because the highest number holds the oldest lines.
        // The test comes before the decrement, so the unsigned index ends at 0 without wrapping.
        // For {{50}, {49}}, file 1 takes the first line written and file 0 the second.
        for (size_t f = c.files.size(); f-- > 0;)
            for (size_t len : c.files[f]) {
                // Checks the table itself: the lengths listed per file, read from oldest to
                // newest, must repeat lineLengths in order.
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
    // Each line takes 41 bytes and two would take 82, over 64, so every write after the first
    // rotates. Five writes make four rotations; with two rotated files kept, 'a' and 'b' are gone,
    // 'c' is in .2 and 'd' in .1.
    o.maxBytes = 64;
    o.maxFiles = 2;
    Logger logger;
    ASSERT_TRUE(logger.open(o));
    for (char c = 'a'; c <= 'e'; ++c) logger.write(FixedRecord(Channel::Device, lineOfLength(40, c)));
    logger.close();
    // The .gz entries are expected as plain lines, so the comparison is on their unpacked content.
    // The idle channels have empty files that were never rotated.
    EXPECT_EQ(test::snapshotDir(dir.path()),
              (Files{{"r.device.log", lineOfLength(40, 'e') + "\n"},
                     {"r.device.1.log.gz", lineOfLength(40, 'd') + "\n"},
                     {"r.device.2.log.gz", lineOfLength(40, 'c') + "\n"},
                     {"r.scope.log", ""},
                     {"r.system.log", ""}}));
}

// The limit on rotated files deletes the oldest: lines of this session
// deleted so are reported with their count; an earlier session's files are
// not this session's loss.
TEST(LoggerTest, RotatedFilesTheLimitDeletesAreReportedWithTheirLines) {
    TempDir dir;
    Logger::Options o = optionsFor(dir.file("r.log"));
    o.maxBytes = 100;
    o.maxFiles = 2;
    {
        Logger earlier;
        ASSERT_TRUE(earlier.open(o));
        for (char c = 'a'; c <= 'c'; ++c) earlier.write(FixedRecord(Channel::Device, lineOfLength(60, c)));
        EXPECT_TRUE(earlier.takeRotatedOut().empty());
        earlier.close();
    }
    Logger logger;
    ASSERT_TRUE(logger.open(o));
    // The earlier session's last file is continued; then two lines a file:
    // (f,g) (h,i) (j,k), then l.
    for (char c = 'f'; c <= 'l'; ++c) logger.write(FixedRecord(Channel::Device, lineOfLength(40, c)));
    const std::vector<Logger::RotatedOut> out = logger.takeRotatedOut();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].channel, "device");
    EXPECT_EQ(out[0].files, 1u);  // (f,g); the earlier session's files went first, unreported
    EXPECT_EQ(out[0].lines, 2u);
    EXPECT_EQ(out[0].keep, 2u);
    EXPECT_TRUE(logger.takeRotatedOut().empty());
    logger.close();
}

TEST(LoggerTest, FlushEveryWriteMakesLinesVisibleAtOnce) {
    TempDir dir;
    Logger::Options o = optionsFor(dir.file("r"));
    o.flushEveryWrite = true;
    Logger logger;
    ASSERT_TRUE(logger.open(o));
    logger.write(FixedRecord(Channel::System, "{\"a\":1}"));
    // Read while the logger is still open and without a flush(), so only the per-write flush can
    // have put the line there.
    EXPECT_EQ(test::readFile(dir.file("r.system.log")), "{\"a\":1}\n");

    o.flushEveryWrite = false;
    ASSERT_TRUE(logger.open(o));  // reopening closes (and flushes) the old channels
    logger.write(FixedRecord(Channel::System, "{\"b\":2}"));
    // The second line is still buffered at this point. Its absence shows that the new option took
    // effect on reopening, and that flush() below is what writes it out.
    EXPECT_EQ(test::readFile(dir.file("r.system.log")), "{\"a\":1}\n");
    logger.flush();
    EXPECT_EQ(test::readFile(dir.file("r.system.log")), "{\"a\":1}\n{\"b\":2}\n");
}

TEST(LoggerTest, LinesLargerThanTheWriteBufferKeepTheirOrder) {
    TempDir dir;
    Logger logger;
    ASSERT_TRUE(logger.open(optionsFor(dir.file("r"))));
    // The lengths lie on both sides of 64 KiB: with the newline, 65535 becomes exactly 65536 bytes
    // and 65536 becomes one more. The short first line is there to be waiting in the buffer when
    // the 70000-byte line arrives; a large line written directly must not overtake it.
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

    // Built directly, because a closed Logger has no channels left through which a closed one
    // could be reached.
    Logger::LogChannel channel("scope", optionsFor(dir.file("r")));
    EXPECT_TRUE(channel.isOpen());
    channel.close();
    EXPECT_FALSE(channel.isOpen());
    ConsoleCapture console2;
    channel.write("{\"c\":3}");
    // The expected text contains a position in the logger's source, so moving the reporting
    // statement to another line there means changing the number here as well.
    EXPECT_EQ(console2.take(),
              "[VEXOL-ERROR] core/logger/logger:83: Write failed: Channel 'scope' is not opened\n");
}

TEST(LoggerTest, UnopenableFileKeepsItsLinesUntilItCanBeCreated) {
    struct Case {
        const char* label;
        void (*block)(const TempDir&);  // makes r.device.log unopenable
        void (*unblock)(const TempDir&);
        std::string base;
        const char* reason;
    };
    const Case cases[] = {
        {"directory cannot be created (a regular file is in the way)",
         [](const TempDir& d) { test::writeFile(d.file("blocker"), "x"); },
         [](const TempDir& d) { fs::remove(d.file("blocker")); }, "blocker/sub/r", "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        c.block(dir);
        const std::string active = fs::path(dir.file(c.base + ".device.log")).string();
        Logger logger;
        // Debug output off: the failure still says so once on stderr.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(logger.open(optionsFor(dir.file(c.base))));  // still true
        for (int i = 1; i <= 3; ++i)
            logger.write(FixedRecord(Channel::Device, "{\"held\":" + std::to_string(i) + "}"));
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string line = "[VEXOL-ERROR] cannot open log file " + active + ": " + c.reason + "\n";
        ASSERT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "printed once: " << err;

        std::vector<Logger::WriteLoss> losses = logger.takeWriteLosses(false);
        ASSERT_FALSE(losses.empty());
        EXPECT_EQ(losses[0].channel, "device");
        EXPECT_FALSE(losses[0].recovered);
        c.unblock(dir);
        logger.write(FixedRecord(Channel::Device, "{\"kept\":1}"));
        logger.close();
        // Held lines keep their place once the file can be created.
        EXPECT_EQ(test::readFile(active), "{\"held\":1}\n{\"held\":2}\n{\"held\":3}\n{\"kept\":1}\n");
        losses = logger.takeWriteLosses(false);  // channels are gone after close
        EXPECT_TRUE(losses.empty());
    }
}

// File size limit as a stand-in for a full disk: writes past it fail with
// EFBIG after writing what fits, as ENOSPC does. Restored on scope exit.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // By default SIGXFSZ ends the process. Ignoring it before the limit is lowered makes an
        // oversized write return an error the logger can handle.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        set(bytes);
    }
    ~FileSizeLimit() {
        // The limit goes back before the handler does, so there is no moment with the low limit in
        // force and the signal deadly again.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    void set(rlim_t bytes) {
        rlimit limit = saved_;
        // Only the soft limit changes, since an unprivileged process could not raise a lowered
        // hard limit again. It is capped at the hard limit because setrlimit rejects a soft value
        // above it.
        limit.rlim_cur = std::min(bytes, saved_.rlim_max);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Lets writes succeed again while the object still lives; the destructor then sets the same
    // saved limit once more, which changes nothing.
    void lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

TEST(LoggerTest, FullDiskLosesNoHalfLineCountsWhatItDropsAndRecovers) {
    TempDir dir;
    Logger::Options o = optionsFor(dir.file("r"));
    o.flushEveryWrite = true;  // every line meets the disk at once
    Logger logger;
    ASSERT_TRUE(logger.open(o));
    const std::string line = lineOfLength(299);  // 300 bytes with its newline
    constexpr int kLines = 1200;                  // 360 KB: more than the channel holds
    std::string err;
    std::vector<Logger::WriteLoss> ongoing;
    {
        // Three lines take 900 bytes, so 100 bytes of the fourth still fit. That torn part is what
        // the logger must complete or remove before it writes anything else. The limit covers
        // every regular file the process writes.
        FileSizeLimit limit(1000);  // room for three lines and part of a fourth
        testing::internal::CaptureStderr();
        for (int i = 0; i < kLines; ++i) logger.write(FixedRecord(Channel::Device, line));
        err = testing::internal::GetCapturedStderr();
        // The system channel carries on meanwhile.
        logger.write(FixedRecord(Channel::System, "{\"s\":1}"));
        // Taken while the failure lasts, so the entry is not yet marked recovered. Taking the
        // losses also resets the count, which is why this result and the later one can be added up
        // without counting a line twice.
        ongoing = logger.takeWriteLosses(false);
        ASSERT_EQ(ongoing.size(), 1u);
        EXPECT_FALSE(ongoing[0].recovered);
        EXPECT_NE(ongoing[0].reason.find("File too large"), std::string::npos) << ongoing[0].reason;
        limit.lift();
        logger.flush();  // within the back-off: may or may not retry yet
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        logger.flush();  // past the first back-off: writes again
    }
    // Has to come before close(), after which no channel is left to report the recovery.
    std::vector<Logger::WriteLoss> losses = logger.takeWriteLosses(false);
    logger.write(FixedRecord(Channel::Device, "{\"after\":1}"));
    logger.close();

    // One newline means one message, although far more than one line failed to reach the disk.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("cannot write log file"), std::string::npos) << err;
    const std::vector<std::string> lines = test::splitLines(test::readFile(dir.file("r.device.log")));
    ASSERT_GT(lines.size(), 3u);
    // Every line but the last must be whole, which rules out a leftover fragment of the fourth
    // line and two lines run together.
    for (size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_EQ(lines[i], line) << "line " << i;
    EXPECT_EQ(lines.back(), "{\"after\":1}");
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_TRUE(losses[0].recovered);
    EXPECT_EQ(losses[0].channel, "device");
    // Every line is either in the file or counted (as the failure began and
    // when it ended).
    const uint64_t lost = ongoing[0].lines + losses[0].lines;
    EXPECT_GT(lost, 0u);
    // The last line of the file, "after", was written after the loop and is left out of the sum.
    // Kept and lost lines together must give the 1200 written.
    EXPECT_EQ(lost + (lines.size() - 1), static_cast<uint64_t>(kLines));
    // Lost bytes include the newline, so each lost line counts for 300.
    EXPECT_EQ(ongoing[0].bytes + losses[0].bytes, lost * (line.size() + 1));
    EXPECT_EQ(test::readFile(dir.file("r.system.log")), "{\"s\":1}\n");
}

TEST(LoggerTest, SymbolicLinksAreNeverFollowed) {
    TempDir dir;
    test::writeFile(dir.file("victim"), "precious\n");
    // One link points to an existing file, which must not be appended to, and the other to a
    // missing one, which must not be created through the link.
    fs::create_symlink(dir.file("victim"), dir.file("r.device.log"));
    fs::create_symlink(dir.file("missing"), dir.file("r.scope.log"));  // dangling
    Logger logger;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(logger.open(optionsFor(dir.file("r"))));
    logger.write(FixedRecord(Channel::Device, "{\"d\":1}"));
    logger.write(FixedRecord(Channel::Scope, "{\"s\":1}"));
    logger.close();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::readFile(dir.file("victim")), "precious\n");
    EXPECT_FALSE(fs::exists(dir.file("missing")));
    EXPECT_NE(err.find(dir.file("r.device.log") + ": is a symbolic link, refused"), std::string::npos) << err;
    EXPECT_NE(err.find(dir.file("r.scope.log") + ": is a symbolic link, refused"), std::string::npos) << err;
}

// The descriptors of the files under dir that this process holds.
std::vector<int> descriptorsUnder(const TempDir& dir) {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // Taking an error code keeps a descriptor that can no longer be read from throwing; such
        // an entry is skipped. The descriptor the iteration itself uses points into /proc, so the
        // prefix test drops it.
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec && target.string().starts_with(dir.path().string()))
            fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

TEST(LoggerTest, DescriptorsAreAboveTheStandardOnesAndCloseOnExec) {
    TempDir dir;
    // A program started with stdin and stdout closed: the lowest free
    // numbers are 0 and 1, which must not become our files.
    const int savedIn = ::dup(0), savedOut = ::dup(1);
    ::close(0);
    ::close(1);
    Logger logger;
    const bool opened = logger.open(optionsFor(dir.file("r")));
    const std::vector<int> fds = descriptorsUnder(dir);
    ::dup2(savedIn, 0);
    ::dup2(savedOut, 1);
    ::close(savedIn);
    ::close(savedOut);
    ASSERT_TRUE(opened);
    ASSERT_EQ(fds.size(), 4u);  // three channel files and the file set's lock
    for (int fd : fds) {
        EXPECT_GT(fd, 2);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    }
    logger.close();
}

TEST(LoggerTest, ADescriptorTheProgramClosedAndReusedIsNeverWrittenTo) {
    TempDir dir;
    Logger logger;
    ASSERT_TRUE(logger.open(optionsFor(dir.file("r"))));
    logger.write(FixedRecord(Channel::Device, "{\"a\":1}"));
    logger.flush();
    // A daemon closes every descriptor above 2 and opens its own file,
    // which gets the lowest free number: one of ours.
    std::vector<int> ours = descriptorsUnder(dir);
    // The logger is not told about this; its stored numbers now refer to nothing or, after the
    // open below, to the program's own file.
    for (int fd : ours) ::close(fd);
    const std::string appData = dir.file("app.dat");
    const int appFd = ::open(appData.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(appFd, 0);
    logger.write(FixedRecord(Channel::Device, "{\"b\":2}"));
    logger.write(FixedRecord(Channel::System, "{\"c\":3}"));
    logger.close();
    EXPECT_EQ(test::readFile(appData), "");
    // Without O_CLOEXEC the flags of an open descriptor are 0, while a closed one gives -1. So
    // this fails if the logger's close() closed a number it no longer owned.
    EXPECT_EQ(::fcntl(appFd, F_GETFD), 0) << "the program's descriptor stays open";
    ::close(appFd);
    // Both lines are there, so the logger opened its file again by name and appended instead of
    // losing the record.
    EXPECT_EQ(test::readFile(dir.file("r.device.log")), "{\"a\":1}\n{\"b\":2}\n");
    EXPECT_EQ(test::readFile(dir.file("r.system.log")), "{\"c\":3}\n");
}

// Closing the lock's descriptor releases the lock; it is taken again, so a
// second process on the same base is still diverted.
TEST(LoggerTest, AFileSetLockTheProgramClosedIsTakenAgain) {
    TempDir dir;
    Logger logger;
    ASSERT_TRUE(logger.open(optionsFor(dir.file("r"))));
    for (int fd : descriptorsUnder(dir)) ::close(fd);
    logger.tend();
    Logger second;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(second.open(optionsFor(dir.file("r"))));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(second.divertedFrom(), dir.file("r"));
    logger.write(FixedRecord(Channel::Device, "{\"first\":1}"));
    logger.close();
    EXPECT_EQ(test::readFile(dir.file("r.device.log")), "{\"first\":1}\n");
}

TEST(LoggerTest, AppendingToACutLastLineStartsOnANewLine) {
    TempDir dir;
    // The device file ends in the middle of a line and needs a newline before the next record. The
    // scope file ends properly and must not get an empty line.
    test::writeFile(dir.file("r.device.log"), "{\"whole\":1}\n{\"cut\":");
    test::writeFile(dir.file("r.scope.log"), "{\"whole\":1}\n");
    Logger logger;
    ASSERT_TRUE(logger.open(optionsFor(dir.file("r"))));
    logger.write(FixedRecord(Channel::All, "{\"init\":1}"));
    logger.close();
    EXPECT_EQ(test::readFile(dir.file("r.device.log")), "{\"whole\":1}\n{\"cut\":\n{\"init\":1}\n");
    EXPECT_EQ(test::readFile(dir.file("r.scope.log")), "{\"whole\":1}\n{\"init\":1}\n");
}

TEST(LoggerTest, FailedRenameKeepsWritingToTheSameFile) {
    TempDir dir;
    // Rotated file 1 is a non-empty directory: the active file cannot move.
    fs::create_directories(dir.file("r.device.1.log/x"));
    Logger::Options o = optionsFor(dir.file("r"));
    // Each line takes 31 bytes and two would take 62, so the second, third and fourth writes all
    // try to rotate. Every attempt fails and the active file grows past the limit to 124 bytes
    // instead of losing lines.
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
    // A non-empty directory holds the name of the compressed file. The rename to r.device.1.log
    // still works, so only the compression step fails, and the plain file must survive it.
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

// What a process killed while compressing leaves: the complete plain file,
// an empty or half-written archive beside it (from an older writer) and an
// unfinished temporary one. The next session on the base loses no line.
TEST(LoggerTest, ANewSessionRepairsWhatAKilledCompressionLeft) {
    TempDir dir;
    test::writeFile(dir.file("r.device.1.log"), "{\"old\":1}\n{\"old\":2}\n");
    test::writeFile(dir.file("r.device.1.log.gz"), "");
    test::writeFile(dir.file(".r.device.1.log.gz.tmp-x1y2z3"), "\x1f\x8b half");
    test::writeFile(dir.file("r.device.log"), "{\"active\":1}\n");
    Logger::Options o = optionsFor(dir.file("r"));
    o.maxBytes = 20;
    Logger logger;
    ASSERT_TRUE(logger.open(o));
    logger.write(FixedRecord(Channel::Device, "{\"new\":1}"));  // rotates: active -> 1, 1 -> 2
    logger.close();
    EXPECT_EQ(test::snapshotDir(dir.path()),
              (Files{{"r.device.log", "{\"new\":1}\n"},
                     {"r.device.1.log.gz", "{\"active\":1}\n"},
                     {"r.device.2.log.gz", "{\"old\":1}\n{\"old\":2}\n"},
                     {"r.scope.log", ""},
                     {"r.system.log", ""}}));
}

// Lines of every file of one channel of a base, oldest first.
std::vector<std::string> allLines(const TempDir& dir, const std::string& prefix, const std::string& channel) {
    std::vector<std::string> lines;
    for (int i = 100; i >= 1; --i) {
        const std::string plain = dir.file(prefix + "." + channel + "." + std::to_string(i) + ".log");
        std::string content;
        if (fs::exists(plain + ".gz"))
            content = test::gunzipFile(plain + ".gz").value_or("<bad gzip>");
        else if (fs::exists(plain))
            content = test::readFile(plain);
        for (std::string& l : test::splitLines(content)) lines.push_back(std::move(l));
    }
    for (std::string& l : test::splitLines(test::readFile(dir.file(prefix + "." + channel + ".log"))))
        lines.push_back(std::move(l));
    return lines;
}

TEST(LoggerTest, TwoProcessesOnOneBaseEachKeepAFileSetOfTheirOwn) {
    TempDir dir;
    Logger::Options o = optionsFor(dir.file("r.log"));
    o.maxBytes = 2000;  // many rotations each
    constexpr int kLines = 400;
    int ready[2], go[2];  // children -> parent, parent -> children
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int who = 0; who < 2; ++who) {
        const pid_t pid = fork();
        if (pid == 0) {
            Logger logger;
            if (!logger.open(o)) _exit(3);
            char start;
            // Both hold their file sets before either writes.
            (void)!::write(ready[1], "x", 1);
            if (::read(go[0], &start, 1) != 1) _exit(4);
            for (int i = 0; i < kLines; ++i)
                logger.write(FixedRecord(Channel::Device, "{\"who\":" + std::to_string(who) +
                                                              ",\"i\":" + std::to_string(i) + "}"));
            logger.close();
            _exit(0);
        }
        children.push_back(pid);
    }
    char c;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // One child had r, the other was diverted to r-<its pid>.
    std::vector<std::string> prefixes = {"r"};
    for (pid_t pid : children)
        if (fs::exists(dir.file("r-" + std::to_string(pid) + ".device.log")))
            prefixes.push_back("r-" + std::to_string(pid));
    ASSERT_EQ(prefixes.size(), 2u);
    std::set<std::string> owners;
    for (const std::string& prefix : prefixes) {
        SCOPED_TRACE(prefix);
        const std::vector<std::string> lines = allLines(dir, prefix, "device");
        ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
        const std::string who = *test::jsonRawValue(lines[0], "who");
        owners.insert(who);
        for (int i = 0; i < kLines; ++i) {
            EXPECT_EQ(*test::jsonRawValue(lines[i], "who"), who);
            EXPECT_EQ(*test::jsonRawValue(lines[i], "i"), std::to_string(i));
        }
    }
    EXPECT_EQ(owners.size(), 2u);
}

TEST(LoggerTest, ASecondLoggerOnABaseInUseIsDivertedAndTheBaseIsFreeAfterClose) {
    TempDir dir;
    Logger first;
    ASSERT_TRUE(first.open(optionsFor(dir.file("r.log"))));
    EXPECT_TRUE(first.divertedFrom().empty());
    Logger second;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(second.open(optionsFor(dir.file("r.log"))));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second.divertedFrom(), dir.file("r.log"));
    EXPECT_EQ(second.basePath(), dir.file("r-" + std::to_string(::getpid())));
    EXPECT_NE(err.find("is in use by another process"), std::string::npos) << err;
    second.write(FixedRecord(Channel::Device, "{\"second\":1}"));
    first.write(FixedRecord(Channel::Device, "{\"first\":1}"));
    second.close();
    first.close();
    EXPECT_EQ(test::readFile(dir.file("r.device.log")), "{\"first\":1}\n");
    EXPECT_EQ(test::readFile(second.basePath() + ".device.log"), "{\"second\":1}\n");
    Logger third;
    ASSERT_TRUE(third.open(optionsFor(dir.file("r.log"))));
    EXPECT_TRUE(third.divertedFrom().empty());
}

// A daemon's chdir moves none of the log: a relative base names the working
// directory the log was opened in, for rotations and reopened files alike.
TEST(LoggerTest, ARelativeBaseStaysWhereItWasOpenedAfterTheProgramChangesDirectory) {
    TempDir dir;
    fs::create_directories(dir.path() / "start");
    fs::create_directories(dir.path() / "elsewhere");
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path() / "start");
    Logger::Options o = optionsFor("run.log");
    o.maxBytes = 100;
    o.compressRotated = false;
    Logger logger;
    const bool opened = logger.open(o);
    fs::current_path(dir.path() / "elsewhere");
    for (char c = 'a'; c <= 'c'; ++c) logger.write(FixedRecord(Channel::Device, lineOfLength(60, c)));
    logger.close();
    fs::current_path(previous);
    ASSERT_TRUE(opened);
    EXPECT_EQ(logger.basePath(), "run.log");  // as given: the init record names it so
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
    const fs::path start = dir.path() / "start";
    EXPECT_EQ(test::readFile((start / "run.device.log").string()), lineOfLength(60, 'c') + "\n");
    EXPECT_EQ(test::readFile((start / "run.device.1.log").string()), lineOfLength(60, 'b') + "\n");
    EXPECT_EQ(test::readFile((start / "run.device.2.log").string()), lineOfLength(60, 'a') + "\n");
}

// A log file (or its whole directory) removed while the session writes: the
// file is written anew where its directory exists, lines that find no
// directory are counted, and the removal is reported with what it held.
TEST(LoggerTest, ARemovedFileIsWrittenAnewAndTheRemovalIsReported) {
    struct Case {
        const char* label;
        bool wholeDirectory;
    };
    for (const Case c : {Case{"the file", false}, Case{"its directory", true}}) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string logs = dir.file("logs");
        Logger logger;
        ASSERT_TRUE(logger.open(optionsFor(logs + "/r")));
        logger.write(FixedRecord(Channel::Device, "{\"before\":1}"));
        logger.write(FixedRecord(Channel::Device, "{\"before\":2}"));
        logger.flush();
        testing::internal::CaptureStderr();
        if (c.wholeDirectory)
            fs::remove_all(logs);
        else
            fs::remove(logs + "/r.device.log");
        logger.tend();  // nothing written meanwhile: noticed all the same
        std::vector<Logger::FileRemoval> removals = logger.takeRemovals();
        ASSERT_EQ(removals.size(), c.wholeDirectory ? 3u : 1u);
        EXPECT_EQ(removals[0].channel, "device");
        EXPECT_EQ(removals[0].path, logs + "/r.device.log");
        EXPECT_EQ(removals[0].times, 1u);
        EXPECT_EQ(removals[0].lines, 2u);
        EXPECT_EQ(removals[0].bytes, 26u);
        EXPECT_EQ(removals[0].recreated, !c.wholeDirectory);
        EXPECT_TRUE(logger.takeRemovals().empty());
        logger.write(FixedRecord(Channel::Device, "{\"after\":1}"));
        logger.flush();
        if (c.wholeDirectory) {
            // Not created again behind the user's back; once it is back,
            // the held line goes to a new file.
            EXPECT_FALSE(fs::exists(logs));
            fs::create_directories(logs);
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the longest back-off
            logger.flush();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("log file " + logs + "/r.device.log was removed while in use"), std::string::npos) << err;
        EXPECT_EQ(test::readFile(logs + "/r.device.log"), "{\"after\":1}\n");
        logger.close();
    }
}

TEST(LoggerTest, ADirectoryOrANamedPipeAtAChannelsFileNameIsRefused) {
    struct Case {
        const char* label;
        void (*make)(const std::string& path);
        const char* what;
    };
    const Case cases[] = {
        {"directory", [](const std::string& p) { fs::create_directories(p); }, "a directory"},
        {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "a named pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        c.make(dir.file("r.scope.log"));
        Logger logger;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(logger.open(optionsFor(dir.file("r"))));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("cannot log to " + dir.file("r.scope.log") + ": it is " + c.what + ", not a file"),
                  std::string::npos)
            << err;
        logger.write(FixedRecord(Channel::All, "{\"init\":1}"));
        EXPECT_FALSE(fs::exists(dir.file("r.device.log")));
        // The refused path is not held locked either.
        Logger next;
        fs::remove(dir.file("r.scope.log"));
        ASSERT_TRUE(next.open(optionsFor(dir.file("r"))));
        EXPECT_TRUE(next.divertedFrom().empty());
    }
}

// At close every line the channel was given is in the file or counted in
// the losses taken after settle(), the closing line included.
TEST(LoggerTest, LinesHeldAtCloseAreWrittenOrCountedWithNothingInBetween) {
    TempDir dir;
    Logger logger;
    ASSERT_TRUE(logger.open(optionsFor(dir.file("r"))));
    const std::string line = lineOfLength(299);
    constexpr int kLines = 2000;  // 600 KB: more than one write's worth is held
    for (int i = 0; i < 100; ++i) logger.write(FixedRecord(Channel::Device, line));
    logger.flush();
    uint64_t counted = 0;
    std::string err;
    {
        FileSizeLimit limit(100'000);  // the disk fills and stays full to the end
        testing::internal::CaptureStderr();
        for (int i = 100; i < kLines; ++i) logger.write(FixedRecord(Channel::Device, line));
        const FixedRecord closing(Channel::All, "{\"closing\":1}");
        logger.settle(closing);
        for (const Logger::WriteLoss& loss : logger.takeWriteLosses(true)) counted += loss.lines;
        logger.write(closing);
        logger.close();
        err = testing::internal::GetCapturedStderr();
    }
    const std::vector<std::string> lines = test::splitLines(test::readFile(dir.file("r.device.log")));
    ASSERT_FALSE(lines.empty());
    for (const std::string& l : lines) ASSERT_EQ(l, line);
    EXPECT_EQ(lines.size() + counted, static_cast<uint64_t>(kLines) + 1);
    EXPECT_EQ(err.find("lost at close"), std::string::npos) << "nothing left uncounted: " << err;
    EXPECT_EQ(test::readFile(dir.file("r.scope.log")), "{\"closing\":1}\n");
}

// Runs body in a forked child; its exit status (128 + N for signal N).
int inChild(int (*body)(const TempDir&), const TempDir& dir) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body(dir));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Past the process's file-size limit (ulimit -f) the log's writes fail like
// a full disk; the program, with SIGXFSZ at its default action, lives on and
// still gets the signal for its own writes.
TEST(LoggerTest, AFileSizeLimitNeverRaisesASignalInTheProgram) {
    TempDir dir;
    const int status = inChild(
        [](const TempDir& d) {
            std::signal(SIGXFSZ, SIG_DFL);
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 4096;
            setrlimit(RLIMIT_FSIZE, &limit);
            Logger::Options o = optionsFor(d.file("r"));
            o.flushEveryWrite = true;
            Logger logger;
            if (!logger.open(o)) return 1;
            for (int i = 0; i < 100; ++i) logger.write(FixedRecord(Channel::Device, lineOfLength(99)));
            const auto losses = logger.takeWriteLosses(true);
            logger.close();
            if (losses.size() != 1 || losses[0].reason.find("File too large") == std::string::npos) return 2;
            sigset_t mask;
            pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            if (sigismember(&mask, SIGXFSZ)) return 3;  // the program's mask is as it was
            test::writeFile(d.file("survived"), "");
            const int own = ::open(d.file("own").c_str(), O_WRONLY | O_CREAT, 0644);
            const std::string big(8192, 'x');
            (void)!::write(own, big.data(), big.size());
            (void)!::write(own, big.data(), big.size());  // past the limit: SIGXFSZ ends it
            return 4;
        },
        dir);
    EXPECT_TRUE(fs::exists(dir.file("survived")));
    EXPECT_EQ(status, 128 + SIGXFSZ);
    const std::vector<std::string> lines = test::splitLines(test::readFile(dir.file("r.device.log")));
    EXPECT_EQ(lines.size(), 40u);  // 4096 bytes of 100-byte lines, no half line
}

// A compression that fails (here its archive passes the file-size limit;
// too many open files or a full disk do the same) leaves the rotated file
// plain and whole, and is counted for the log to say so. The limit raises
// no signal on the compressing thread either.
// A 64 KiB line of hex digits of a pseudo-random sequence: gzip makes it
// about half as long, no shorter.
std::string noiseLine() {
    std::string noise = "{\"v\":\"";
    for (uint32_t x = 1; noise.size() < 64 * 1024; x = x * 1664525u + 1013904223u) noise += "0123456789abcdef"[x >> 28];
    return noise + "\"}";
}

TEST(LoggerTest, ACompressionThatFailsIsCounted) {
    TempDir dir;
    const int status = inChild(
        [](const TempDir& d) {
            std::signal(SIGXFSZ, SIG_DFL);
            Logger::Options o = optionsFor(d.file("r"));
            o.maxBytes = noiseLine().size() + 100;
            Logger logger;
            if (!logger.open(o)) return 1;
            logger.write(FixedRecord(Channel::Device, noiseLine()));
            logger.flush();
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 4096;  // room for the next line, not for the archive
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
            logger.write(FixedRecord(Channel::Device, lineOfLength(200)));  // rotates
            std::string reason;
            uint64_t failed = 0;
            for (int i = 0; i < 500 && failed == 0; ++i) {
                failed = logger.takeCompressionFailures(reason);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            logger.close();
            if (failed != 1) return 3;
            if (reason != "File too large") return 4;
            return 0;
        },
        dir);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::readFile(dir.file("r.device.1.log")), noiseLine() + "\n");
    EXPECT_FALSE(fs::exists(dir.file("r.device.1.log.gz")));
    EXPECT_EQ(test::readFile(dir.file("r.device.log")), lineOfLength(200) + "\n");
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << "no unfinished archive left";
}

}  // namespace
}  // namespace vexol
