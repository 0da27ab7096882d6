/*
 * Builds the same twelve event records twice, first under the locale the test starts with and then
 * under one that writes 1234567 as 1.234.567, and demands identical JSON. One builder feeds both
 * passes, so the two lists line up index by index. The C++ global locale and the C locale are
 * switched separately, since streams follow the first and printf-style calls the second. Both are
 * put back before the lists are compared.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "model/models.h"

namespace vexol::model {
namespace {

// A German-style numeric locale: '.' groups thousands, ',' is the decimal point.
struct GroupingCommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // A single char of value 3, not the digit '3': groups of three, with the last size repeating,
    // so 1234567 gets two separators.
    std::string do_grouping() const override { return "\3"; }
};

// One of every record, with numbers that would show grouping or a decimal comma.
std::vector<std::string> buildAllRecords() {
    HostSample host{1234.56, 1234567, 7654321};
    DeviceSample dev;
    dev.id = 1000;
    dev.used_mib = 81920;
    dev.power_mw = 350000;
    CudaStaticDeviceInfo st;
    st.compute_major = 1000;
    st.l2_cache_size = 52428800;

    // Positional initialisers follow each struct's member order: the start event takes its name
    // before the session id, while stop and sample take the session id first.
    InitEvent init{123456, "app", "s", "/x.log", 1700000000123456789, host, {dev}, {st}};
    ShutdownEvent shut{123456, "app", "s", 1700000000123456789};
    SystemStartEvent start{123456, "app", "n", "s", 1700000000123456789, host, {dev}};
    SystemStopEvent stop{123456, "app", "s", "n", 1700000000123456789, host, {dev}};
    SystemSampleEvent sample{123456, "app", "s", "n", 1700000000123456789, host, {dev}};
    ScopeBeginEvent begin{123456, "app", "s", "n", "t", 1700000000123456789, host, {dev}, "n", 1};
    ScopeEndEvent end{123456, "app", "s", "n", "t", 1700000000123456789, host, {dev}, "n", 1};
    KernelEvent kernel;
    kernel.device_id = 12345;
    kernel.start_ns = 1700000000123456789;
    kernel.static_shared_bytes = 49152;
    kernel.occupancy = 0.5f;
    kernel.warp_occupancy = 1234.5f;
    kernel.shared_mem_executed = 102400;
    MemcpyEvent copy;
    copy.device_id = 12345;
    copy.bytes = 1073741824;
    MemsetEvent set;
    set.bytes = 1073741824;
    ProfileSampleEvent prof;
    prof.sample_count = 12345;
    prof.metric_name = "m";
    prof.metric_value = 9876543210;
    prof.pc_offset = 0xabcdef;
    prof.source_line = 12345;
    PerfMetricEvent perf;
    perf.sm_throughput_pct = 1234.56789;
    perf.dram_read_bytes = 1234567890;

    // The test looks up index 0 (init) and index 11 (perf metric), so a new record belongs at the
    // end.
    return {InitEventModel(init).buildJson(),     ShutdownEventModel(shut).buildJson(),
            SystemStartModel(start).buildJson(),  SystemStopModel(stop).buildJson(),
            SystemSampleModel(sample).buildJson(), ScopeBeginModel(begin).buildJson(),
            ScopeEndModel(end).buildJson(),       KernelEventModel(kernel).buildJson(),
            MemcpyEventModel(copy).buildJson(),   MemsetEventModel(set).buildJson(),
            ProfileSampleModel(prof).buildJson(), PerfMetricModel(perf).buildJson()};
}

TEST(ModelLocaleTest, BytesDoNotDependOnTheApplicationLocale) {
    const std::vector<std::string> classic = buildAllRecords();
    // Pins the plain form first, as two equally wrong passes would still match: 1234.56 keeps one
    // decimal and becomes 1234.6, and 1234.56789 keeps four and becomes 1234.5679.
    ASSERT_NE(classic[0].find("\"cpu_pct\":1234.6"), std::string::npos) << classic[0];
    ASSERT_NE(classic[11].find("\"sm_throughput_pct\":1234.5679"), std::string::npos);

    // The new locale owns the facet and deletes it with its last copy.
    const std::locale previous = std::locale::global(
        std::locale(std::locale::classic(), new GroupingCommaPunct));
    // A C locale with a decimal comma too, where the machine has one.
    const std::string previousC = std::setlocale(LC_ALL, nullptr);
    bool haveCLocale = false;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8",
                             "ru_RU.UTF-8", "it_IT.UTF-8", "es_ES.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            // A locale can load and still use a point, so the search goes on until a comma is
            // reported; the reset after the loop undoes a candidate that loaded without one.
            haveCLocale = std::localeconv()->decimal_point[0] == ',';
            if (haveCLocale) break;
        }
    }
    if (!haveCLocale) std::setlocale(LC_ALL, previousC.c_str());

    const std::vector<std::string> localised = buildAllRecords();
    // A stream takes the global locale at construction, so the probe has to be created after the
    // switch.
    std::ostringstream probe;  // the locale really is in effect for streams
    probe << 1234.5 << ' ' << 1234567;
    EXPECT_EQ(probe.str(), "1.234,5 1.234.567");

    // Restoring comes before the fatal assertions below, which could otherwise leave the function
    // with the test locale still in force for later tests.
    std::setlocale(LC_ALL, previousC.c_str());
    std::locale::global(previous);

    ASSERT_EQ(localised.size(), classic.size());
    for (size_t i = 0; i < classic.size(); ++i) {
        SCOPED_TRACE(classic[i]);
        EXPECT_EQ(localised[i], classic[i]);
    }
    if (!haveCLocale) GTEST_LOG_(INFO) << "no C locale with a decimal comma installed; C++ locale checked only";
}

}  // namespace
}  // namespace vexol::model
