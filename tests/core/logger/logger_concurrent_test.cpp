/*
 * Stresses the logger from several threads and then checks the files it left. Records carry their
 * thread and sequence number, so a line read back can be traced to one write; the first test uses
 * this to find lost, doubled, torn or reordered lines across rotated and active files. The second
 * closes a channel while writers are still running and asks only that what reached the file is
 * whole. Files are read after the writers are joined and the log is closed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/logger/logger.h"
#include "log_test_util.h"
#include "support/json_check.h"

namespace vexol {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

class TaggedRecord : public IJsonSerializable {
public:
    TaggedRecord(Channel channel, int thread, int seq, size_t padding)
        : channel_(channel), thread_(thread), seq_(seq), padding_(padding) {}
    // The padding is one letter repeated, picked by the sequence number: 27 gives b. The checks
    // read t and s back to identify the record.
    std::string buildJson() const override {
        return "{\"t\":" + std::to_string(thread_) + ",\"s\":" + std::to_string(seq_) +
               ",\"p\":\"" + std::string(padding_, static_cast<char>('a' + seq_ % 26)) + "\"}";
    }
    Channel channel() const override { return channel_; }

private:
    Channel channel_;
    int thread_;
    int seq_;
    size_t padding_;
};

// Every line of one channel, oldest file first: rotated files from the
// highest index down, then the active file.
// A file may pass maxBytes only when it holds a single oversized line.
std::vector<std::string> channelLines(const TempDir& dir, const std::string& channel,
                                      uint64_t maxBytes) {
    std::vector<std::string> lines;
    auto take = [&](const std::string& content) {
        std::vector<std::string> fileLines = test::splitLines(content);
        if (content.size() > maxBytes) EXPECT_EQ(fileLines.size(), 1u);
        for (std::string& l : fileLines) lines.push_back(std::move(l));
        EXPECT_TRUE(content.empty() || content.back() == '\n');
    };
    // Counts up from 1 and stops at the first free number, so a gap would hide older files and
    // show up as missing records.
    int highest = 0;
    while (fs::exists(dir.file("r." + channel + "." + std::to_string(highest + 1) + ".log.gz")) ||
           fs::exists(dir.file("r." + channel + "." + std::to_string(highest + 1) + ".log")))
        ++highest;
    for (int i = highest; i >= 1; --i) {
        const std::string plain = dir.file("r." + channel + "." + std::to_string(i) + ".log");
        // When both forms exist only the archive is read, so one file's lines are not taken twice.
        if (fs::exists(plain + ".gz")) {
            const auto content = test::gunzipFile(plain + ".gz");
            EXPECT_TRUE(content.has_value()) << plain;
            take(content.value_or(""));
        } else {
            take(test::readFile(plain));
        }
    }
    take(test::readFile(dir.file("r." + channel + ".log")));
    return lines;
}

TEST(LoggerConcurrentTest, ManyThreadsSameAndDifferentChannels) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 600;
    constexpr uint64_t kMaxBytes = 32 * 1024;
    const Channel channels[] = {Channel::Device, Channel::Scope, Channel::System, Channel::All};
    // Thread 2 with sequence 5 gives 7 % 4 = 3, Channel::All, which must land in each of the three
    // channels' files.
    auto channelOf = [&](int thread, int seq) { return channels[(thread + seq) % 4]; };
    auto paddingOf = [](int thread, int seq) -> size_t {
        // Every 97th record has 40000 bytes of padding, more than the 32768 allowed per file, so
        // it needs a file to itself; the others stay below 900.
        return seq % 97 == 0 ? 40000 : static_cast<size_t>((thread * 31 + seq * 17) % 900);
    };

    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        TempDir dir;
        Logger logger;
        Logger::Options o;
        o.basePath = dir.file("r.log");
        o.maxBytes = kMaxBytes;
        // Ample for the data written, so no file is dropped; a dropped one would make the count
        // below fall short.
        o.maxFiles = 200;
        o.compressRotated = compress;
        ASSERT_TRUE(logger.open(o));

        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int s = 0; s < kPerThread; ++s)
                    logger.write(TaggedRecord(channelOf(t, s), t, s, paddingOf(t, s)));
            });
        go = true;
        for (auto& th : threads) th.join();
        logger.close();

        const std::pair<const char*, Channel> names[] = {
            {"device", Channel::Device}, {"scope", Channel::Scope}, {"system", Channel::System}};
        for (const auto& [name, channel] : names) {
            SCOPED_TRACE(name);
            const std::vector<std::string> lines = channelLines(dir, name, kMaxBytes);
            std::map<int, int> lastSeq;  // per thread, lines must appear in write order
            std::set<std::pair<int, int>> seen;
            for (const std::string& line : lines) {
                ASSERT_TRUE(test::isValidJsonObject(line)) << line.substr(0, 200);
                const int t = std::stoi(*test::jsonRawValue(line, "t"));
                const int s = std::stoi(*test::jsonRawValue(line, "s"));
                EXPECT_TRUE(seen.insert({t, s}).second) << "duplicate " << t << "/" << s;
                // An existing entry is left alone and returned, so it->second is the thread's
                // previous number. Gaps are normal, as the numbers in between went to other
                // channels.
                auto [it, fresh] = lastSeq.emplace(t, s);
                if (!fresh) {
                    EXPECT_LT(it->second, s) << "out of order for thread " << t;
                    it->second = s;
                }
            }
            size_t expected = 0;
            // Per thread, 150 of the 600 records name this channel and 150 name All, so six
            // threads give 1800.
            for (int t = 0; t < kThreads; ++t)
                for (int s = 0; s < kPerThread; ++s)
                    if (channelOf(t, s) == channel || channelOf(t, s) == Channel::All) ++expected;
            EXPECT_EQ(seen.size(), expected);
        }
    }
}

TEST(LoggerConcurrentTest, ClosingAChannelWhileOthersWriteNeverTearsALine) {
    TempDir dir;
    Logger::Options o;
    o.basePath = dir.file("r");
    auto channel = std::make_unique<Logger::LogChannel>("device", o);
    std::atomic<int> started{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            // Announced before the first write, so the close below comes when all four threads are
            // running.
            started.fetch_add(1);
            for (int s = 0; s < 3000; ++s)
                channel->write(TaggedRecord(Channel::Device, t, s, 100 + s % 300).buildJson());
        });
    while (started.load() < 4) std::this_thread::yield();
    channel->close();
    for (auto& th : writers) th.join();
    EXPECT_FALSE(channel->isOpen());

    const std::string content = test::readFile(dir.file("r.device.log"));
    EXPECT_TRUE(content.empty() || content.back() == '\n');
    // The number of lines is not checked, because how many writes get in before the close depends
    // on scheduling.
    for (const std::string& line : test::splitLines(content))
        ASSERT_TRUE(test::isValidJsonObject(line)) << line.substr(0, 200);
}

}  // namespace
}  // namespace vexol
