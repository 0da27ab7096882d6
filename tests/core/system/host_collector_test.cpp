/*
 * Checks how CPU load is derived from successive /proc/stat lines and how RAM figures are derived
 * from sysinfo, with scripted input for exact numbers and the real host for plausible ranges.
 * HostCollector remembers the counters of its last good read, so each result depends on the lines
 * served before it. ScriptedStat feeds those lines in order through a reader, sampleHost() adds
 * the memory figures, and hostSampleSource() wraps both for repeated calls.
 */
#include "core/system/host_collector.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vexol {
namespace {

// A reader that serves scripted first lines; nullopt stands for an
// unreadable /proc/stat.
struct ScriptedStat {
    std::deque<std::optional<std::string>> lines;
    // The reader holds a pointer to this object, so the ScriptedStat must outlive the collector
    // and must not be moved. Each call uses up one entry.
    HostCollector::StatLineReader reader() {
        return [this](std::string& line) {
            // Running out of lines looks like an unreadable file, so a surplus call fails quietly
            // and does not touch an empty deque.
            if (lines.empty()) return false;
            std::optional<std::string> next = lines.front();
            lines.pop_front();
            if (!next) return false;
            line = *next;
            return true;
        };
    }
};

// Load is the busy share of the change in total time. From 100 0 100 800 to 150 0 150 900, busy
// grows by 100 and idle by 100, giving 50. When iowait falls from 50 to 45 while user gains 10,
// the total grows by 5 and idle by -5; the plain quotient would be 200 percent, hence the clamp to
// 100. A falling total gives 0 but still becomes the new reference: from 10 0 10 20 to 20 0 10 30
// the result is 50 again.
TEST(HostCollectorTest, CpuPercentageFromScriptedCounters) {
    struct Case {
        const char* label;
        std::vector<std::optional<std::string>> lines;
        std::vector<double> want;
    } cases[] = {
        {"first call measures since boot, then deltas",
         {"cpu  100 0 100 800 0 0 0 0", "cpu  150 0 150 900 0 0 0 0"},
         {20.0, 50.0}},
        {"iowait counts as idle, irq/softirq/steal/nice as busy",
         {"cpu  0 0 0 0 0 0 0 0", "cpu  10 10 0 40 20 10 5 5"},
         {0.0, 40.0}},
        {"no change gives 0",
         {"cpu  100 0 100 800 0 0 0 0", "cpu  100 0 100 800 0 0 0 0"},
         {20.0, 0.0}},
        {"unreadable leaves prev, next call measures against the last good one",
         {"cpu  100 0 100 800 0 0 0 0", std::nullopt, "cpu  200 0 100 900 0 0 0 0"},
         {20.0, 0.0, 50.0}},
        {"a line not starting with cpu is ignored",
         {"cpu  100 0 100 800 0 0 0 0", "intr 12345 1 2 3", "cpu  100 0 200 900 0 0 0 0"},
         {20.0, 0.0, 50.0}},
        {"missing counters stay 0", {"cpu  30 10"}, {100.0}},
        {"garbage after the label reads as zeros", {"cpu  abc 10 20"}, {0.0}},
        {"label only", {"cpu"}, {0.0}},
        {"nine or more fields: guest columns ignored",
         {"cpu  10 0 0 10 0 0 0 0 999 999"}, {50.0}},
        {"iowait stepping back is clamped to a full busy share",
         {"cpu  0 0 0 100 50 0 0 0", "cpu  10 0 0 100 45 0 0 0"},
         {0.0, 100.0}},
        {"counters going backwards give 0, not a wrapped figure",
         {"cpu  500 0 500 1000 0 0 0 0", "cpu  10 0 10 20 0 0 0 0", "cpu  20 0 10 30 0 0 0 0"},
         {50.0, 0.0, 50.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedStat stat{{c.lines.begin(), c.lines.end()}};
        // A new collector per case starts with zero counters, so its first result covers the whole
        // of the first line: 200 busy out of 1000 gives 20.
        HostCollector collector(stat.reader());
        for (size_t i = 0; i < c.want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_DOUBLE_EQ(collector.sampleCpu(), c.want[i]);
        }
    }
}

// The second read fails outright and the third succeeds with a line that lacks the cpu label;
// neither may overwrite the counters. The eight values all differ, so a mixed-up column would show
// as well.
TEST(HostCollectorTest, FailedReadsKeepPreviousCounters) {
    ScriptedStat stat{{"cpu  1 2 3 4 5 6 7 8", std::nullopt, "bogus"}};
    HostCollector collector(stat.reader());
    collector.sampleCpu();
    collector.sampleCpu();
    collector.sampleCpu();
    CpuTimes prev = collector.previous();
    EXPECT_EQ(prev.user, 1u);
    EXPECT_EQ(prev.idle, 4u);
    EXPECT_EQ(prev.steal, 8u);
}

TEST(HostCollectorTest, ReadsTheRealProcStat) {
    HostCollector collector;
    double first = collector.sampleCpu();
    EXPECT_GE(first, 0.0);
    EXPECT_LE(first, 100.0);
    EXPECT_GT(collector.previous().idle, 0u);
    // Only the range is checked, as hardly any time may have passed since the first call and 0 is
    // then a valid answer.
    double second = collector.sampleCpu();
    EXPECT_GE(second, 0.0);
    EXPECT_LE(second, 100.0);
}

// --- sampleHost ---------------------------------------------------------------

int sysinfo16GiBTotal4GiBFree(struct sysinfo* info) {
    info->totalram = 4ull * 1024 * 1024;  // in 4 KiB units
    info->freeram = 1ull * 1024 * 1024;
    // 4 Mi units of 4096 bytes are 16 GiB, or 16384 MiB. With 4 GiB free, 12288 MiB are in use.
    info->mem_unit = 4096;
    return 0;
}

int sysinfoBytes(struct sysinfo* info) {
    // The extra 123 bytes are less than one MiB and must vanish in the division, not round the
    // total up to 16385.
    info->totalram = (16ull << 30) + 123;
    info->freeram = (4ull << 30);
    info->mem_unit = 1;
    return 0;
}

int sysinfoFails(struct sysinfo* info) {
    info->totalram = 999;
    info->mem_unit = 1;
    return -1;
}

TEST(SampleHostTest, MemoryArithmetic) {
    struct Case {
        const char* label;
        SysinfoFn fn;
        uint64_t wantTotal, wantUsed;
    } cases[] = {
        {"4 KiB units", &sysinfo16GiBTotal4GiBFree, 16384, 12288},
        {"byte units, remainder dropped", &sysinfoBytes, 16384, 12288},
        {"sysinfo fails", &sysinfoFails, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedStat stat{{"cpu  100 0 100 800 0 0 0 0"}};
        HostCollector collector(stat.reader());
        HostSample s = sampleHost(&collector, c.fn);
        EXPECT_DOUBLE_EQ(s.cpu_pct, 20.0);  // kept even when sysinfo fails
        EXPECT_EQ(s.ram_total_mib, c.wantTotal);
        EXPECT_EQ(s.ram_used_mib, c.wantUsed);
    }
}

// A null collector is allowed and gives a load of 0.0, while memory still comes from the real
// sysinfo.
TEST(SampleHostTest, RealHostAndNoCollector) {
    HostSample s = sampleHost(nullptr);
    EXPECT_EQ(s.cpu_pct, 0.0);
    EXPECT_GT(s.ram_total_mib, 0u);
    EXPECT_LE(s.ram_used_mib, s.ram_total_mib);
}

// The cache's source: the first figure would span the time since boot, so it
// is reported as 0.0; the next one measures from it. Memory is real on both.
TEST(SampleHostTest, SourcePrimesOnItsFirstCall) {
    ScriptedStat stat{{"cpu  100 0 100 800 0 0 0 0", "cpu  150 0 150 900 0 0 0 0"}};
    HostCollector collector(stat.reader());
    auto source = hostSampleSource(&collector, &sysinfo16GiBTotal4GiBFree);
    // The first line is read although its 20 percent is not reported. Had it been skipped, the
    // second call would measure from zero and not give 50.
    HostSample first = source();
    EXPECT_EQ(first.cpu_pct, 0.0);
    EXPECT_EQ(first.ram_total_mib, 16384u);
    HostSample second = source();
    EXPECT_DOUBLE_EQ(second.cpu_pct, 50.0);
    EXPECT_EQ(second.ram_used_mib, 12288u);
}

}  // namespace
}  // namespace vexol
