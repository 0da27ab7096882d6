/*
 * Checks the JSON line that each activity model builds from its event: keys, their order, number
 * formats and the channel it goes to. The exact tests fill an event by hand, wrap it in its model
 * and compare buildJson with a literal, so any change of key, order or rounding fails.
 * sampleKernel and kKernelLine are a pair and must be edited together, and the line's keys also
 * serve as the reference for a kernel without details.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/activity_models.h"
#include "support/json_check.h"

namespace vexol::model {
namespace {

// Fills every field that the kernel line prints, with values that put the formatting under strain:
// large integers, fractions that need rounding and text that needs escaping.
KernelEvent sampleKernel() {
    KernelEvent k;
    k.pid = 1234;
    k.app = "trainer";
    k.name = "void gemm<float>(float const*, float*)";
    k.platform = "NVIDIA";
    k.session_id = "sess-9";
    k.device_id = 3;
    k.stream_id = 7;
    // Near 1.7e18 neighbouring doubles are 256 apart, so a timestamp that passed through floating
    // point would lose its last digits. The line must show them exactly.
    k.start_ns = 1700000000000000100;
    k.end_ns = 1700000000000000900;
    k.api_start_ns = 1700000000000000000;
    k.api_exit_ns = 1700000000000000050;
    k.grid = "(128,1,1)";
    k.block = "(256,1,1)";
    k.has_details = true;
    k.dyn_shared_bytes = 1024;
    k.num_regs = 64;
    k.static_shared_bytes = 4096;
    k.local_bytes = 0;
    k.const_bytes = 352;
    k.occupancy = 0.75f;
    k.reg_occupancy = 1.0f;
    k.smem_occupancy = 0.0f;
    // Floats print with six significant digits and no trailing zeros: one third becomes 0.333333,
    // 1.0f becomes 1, and 1e-7f switches to the exponent form 1e-07.
    k.warp_occupancy = 1.0f / 3.0f;
    k.block_occupancy = 1e-7f;
    k.limiting_resource = "registers";
    k.max_active_blocks = 4;
    // Above 2147483647, so it must be written as unsigned; taken as a signed 32-bit number it
    // would print as -294967296.
    k.corr_id = 4000000000u;
    k.local_mem_total = 65536;
    k.cache_config_requested = 2;
    k.cache_config_executed = 1;
    k.shared_mem_executed = 102400;
    k.user_scope = "epoch|step";
    k.scope_depth = 2;
    // Real line breaks and quotes, which have to leave as \n and \" so that the record stays on
    // one line.
    k.stack_trace = "main\n  train()\n  \"step\"";
    return k;
}

// The keys follow the model's order, not the order of assignment in sampleKernel. device_id and
// stream_id are quoted strings, while pid, corr_id and the other numbers are bare.
constexpr const char* kKernelLine =
    "{\"type\":\"kernel_event\",\"pid\":1234,\"app\":\"trainer\",\"session_id\":\"sess-9\","
    "\"name\":\"void gemm<float>(float const*, float*)\",\"platform\":\"NVIDIA\","
    "\"has_details\":true,\"device_id\":\"3\",\"stream_id\":\"7\","
    "\"stack_trace\":\"main\\n  train()\\n  \\\"step\\\"\",\"user_scope\":\"epoch|step\","
    "\"scope_depth\":2,\"start_ns\":1700000000000000100,\"end_ns\":1700000000000000900,"
    "\"api_start_ns\":1700000000000000000,\"api_exit_ns\":1700000000000000050,"
    "\"grid\":\"(128,1,1)\",\"block\":\"(256,1,1)\",\"dyn_shared_bytes\":1024,\"num_regs\":64,"
    "\"static_shared_bytes\":4096,\"local_bytes\":0,\"const_bytes\":352,\"occupancy\":0.75,"
    "\"reg_occupancy\":1,\"smem_occupancy\":0,\"warp_occupancy\":0.333333,"
    "\"block_occupancy\":1e-07,\"limiting_resource\":\"registers\",\"max_active_blocks\":4,"
    "\"corr_id\":4000000000,\"local_mem_total\":65536,\"cache_config_requested\":2,"
    "\"cache_config_executed\":1,\"shared_mem_executed\":102400}";

TEST(ActivityModelsTest, KernelEventIsByteExact) {
    const KernelEvent k = sampleKernel();
    const KernelEventModel model(k);
    const std::string line = model.buildJson();
    EXPECT_EQ(line, kKernelLine);
    EXPECT_EQ(model.channel(), Channel::Device);
    // The 34 fields set in sampleKernel plus "type".
    EXPECT_EQ(test::jsonKeys(line).size(), 35u);
}

TEST(ActivityModelsTest, KernelWithoutDetailsStillWritesAllKeys) {
    // Only device_id is set, so everything else shows what a default event prints.
    KernelEvent k;
    k.device_id = 3;
    const std::string line = KernelEventModel(k).buildJson();
    const std::vector<std::string> keys = test::jsonKeys(line);
    // jsonKeys keeps document order, so this compares the order of the keys as well as their
    // presence. Since zeros are written when details are missing, a reader needs has_details to
    // tell "not collected" from a real zero.
    EXPECT_EQ(keys, test::jsonKeys(kKernelLine));
    EXPECT_EQ(test::jsonRawValue(line, "has_details"), "false");
    EXPECT_EQ(test::jsonRawValue(line, "device_id"), "\"3\"");
    EXPECT_EQ(test::jsonRawValue(line, "occupancy"), "0");
    EXPECT_EQ(test::jsonRawValue(line, "cache_config_requested"), "0");
}

TEST(ActivityModelsTest, MemcpyAndMemset) {
    MemcpyEvent c;
    c.pid = 1;
    c.app = "a";
    c.name = "memcpy";
    c.platform = "NVIDIA";
    c.session_id = "s";
    c.device_id = 3;
    c.stream_id = 14;
    c.start_ns = 100;
    c.end_ns = 200;
    c.api_start_ns = 90;
    c.api_exit_ns = 95;
    c.corr_id = 8;
    c.user_scope = "load";
    c.scope_depth = 1;
    c.stack_trace = "";
    // 2 to the power 40 is 1099511627776, too large for a 32-bit byte count.
    c.bytes = 1ull << 40;
    c.copy_kind = "HtoD";
    c.src_kind = "Pinned";
    c.dst_kind = "Device";
    // The part that the copy and memset lines share, from the comma after "type" up to the byte
    // count. It holds for both only while c and s carry the same values.
    const std::string common =
        ",\"pid\":1,\"app\":\"a\",\"session_id\":\"s\",\"name\":\"memcpy\",\"platform\":\"NVIDIA\","
        "\"device_id\":\"3\",\"stream_id\":\"14\",\"stack_trace\":\"\",\"user_scope\":\"load\","
        "\"scope_depth\":1,\"start_ns\":100,\"end_ns\":200,\"api_start_ns\":90,"
        "\"api_exit_ns\":95,\"corr_id\":8,\"bytes\":1099511627776";
    const MemcpyEventModel copy(c);
    EXPECT_EQ(copy.buildJson(), "{\"type\":\"memcpy_event\"" + common +
                                    ",\"copy_kind\":\"HtoD\",\"src_kind\":\"Pinned\","
                                    "\"dst_kind\":\"Device\"}");
    EXPECT_EQ(copy.channel(), Channel::Device);

    MemsetEvent s;
    s.pid = 1;
    s.app = "a";
    // Kept equal to the copy's name so that the shared text matches. The name comes from the
    // event, whereas "memset_event" comes from the model.
    s.name = "memcpy";
    s.platform = "NVIDIA";
    s.session_id = "s";
    s.device_id = 3;
    s.stream_id = 14;
    s.start_ns = 100;
    s.end_ns = 200;
    s.api_start_ns = 90;
    s.api_exit_ns = 95;
    s.corr_id = 8;
    s.user_scope = "load";
    s.scope_depth = 1;
    s.bytes = 1ull << 40;
    // stack_trace was not set on this event, yet the key is still written, with an empty string.
    // The line ends after bytes because a memset has no copy, source or destination kind.
    const MemsetEventModel set(s);
    EXPECT_EQ(set.buildJson(), "{\"type\":\"memset_event\"" + common + "}");
    EXPECT_EQ(set.channel(), Channel::Device);
}

// An API call is recorded by host thread, so the line has tid but no platform, device or stream
// keys. The '|' between scopes needs no escape.
TEST(ActivityModelsTest, ApiEventIsByteExact) {
    ApiEvent e;
    e.pid = 1;
    e.app = "a";
    e.session_id = "s";
    e.name = "cudaStreamSynchronize";
    e.tid = 4242;
    e.start_ns = 100;
    e.end_ns = 2'000'100;
    e.corr_id = 8;
    e.user_scope = "train|cudaStreamSynchronize";
    e.scope_depth = 1;
    e.stack_trace = "main|step";
    const ApiEventModel model(e);
    EXPECT_EQ(model.buildJson(),
              "{\"type\":\"api_event\",\"pid\":1,\"app\":\"a\",\"session_id\":\"s\","
              "\"name\":\"cudaStreamSynchronize\",\"tid\":4242,\"start_ns\":100,\"end_ns\":2000100,"
              "\"corr_id\":8,\"user_scope\":\"train|cudaStreamSynchronize\",\"scope_depth\":1,"
              "\"stack_trace\":\"main|step\"}");
    EXPECT_EQ(model.channel(), Channel::Device);
}

TEST(ActivityModelsTest, ProfileSampleKeyGroups) {
    // The expected lines are put together from parts: the head and the three source keys are in
    // every line, while the stall and metric groups come and go.
    const std::string head =
        "{\"type\":\"profile_sample\",\"pid\":1,\"app\":\"a\",\"session_id\":\"s\","
        "\"ts_ns\":50,\"device_id\":3,\"corr_id\":9,\"sample_kind\":\"pc_sampling\"";
    // This group depends on sample_count. The loop sets stall_reason and reason_name in every row,
    // but with a count of 0 none of the three keys may appear.
    const std::string stall = ",\"sample_count\":5,\"stall_reason\":7,\"reason_name\":\"barrier\"";
    // This group depends on a non-empty metric_name. pc_offset belongs to it and is written as a
    // quoted hex string, so 255 becomes "0xff".
    const std::string metric =
        ",\"metric_name\":\"inst_executed\",\"metric_value\":1000,\"pc_offset\":\"0xff\"";
    const std::string tail = ",\"source_file\":\"k.cu\",\"function_name\":\"k\",\"source_line\":255}";
    const std::string emptyTail = ",\"source_file\":\"\",\"function_name\":\"\",\"source_line\":0}";
    struct Case {
        const char* label;
        uint32_t sampleCount;
        const char* metricName;
        bool withSource;
        std::string expected;
    };
    const Case cases[] = {
        {"stall row", 5, "", true, head + stall + tail},
        {"metric row", 0, "inst_executed", true, head + metric + tail},
        {"both groups, stall first", 5, "inst_executed", true, head + stall + metric + tail},
        {"neither group, empty source", 0, "", false, head + emptyTail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ProfileSampleEvent e;
        e.pid = 1;
        e.app = "a";
        e.session_id = "s";
        e.ts_ns = 50;
        e.device_id = 3;
        e.corr_id = 9;
        e.sample_count = c.sampleCount;
        e.stall_reason = 7;
        e.reason_name = "barrier";
        e.sample_kind = "pc_sampling";
        e.metric_name = c.metricName;
        e.metric_value = 1000;
        e.pc_offset = 255;
        // Without a source the fields keep their defaults, and the three keys are still written as
        // two empty strings and a 0.
        if (c.withSource) {
            e.source_file = "k.cu";
            e.function_name = "k";
            e.source_line = 255;  // decimal again after the hex offset
        }
        const ProfileSampleModel model(e);
        EXPECT_EQ(model.buildJson(), c.expected);
        EXPECT_TRUE(test::isValidJsonObject(model.buildJson()));
        // Samples go to the scope channel, unlike the kernel, copy, memset and API events above.
        EXPECT_EQ(model.channel(), Channel::Scope);
    }
}

TEST(ActivityModelsTest, PerfMetricUsesFixed4ForPercentagesOnly) {
    PerfMetricEvent e;
    e.pid = 2;
    e.app = "a";
    e.session_id = "s";
    e.name = "matmul";
    e.start_ns = 10;
    e.end_ns = 20;
    e.device_id = 3;
    // Percentages get exactly four decimals: 87.123456 rounds to 87.1235 and 0 is written as
    // 0.0000. Byte counts stay plain integers.
    e.sm_throughput_pct = 87.123456;
    e.l1_hit_rate_pct = 12.5;
    e.l2_hit_rate_pct = 0;
    e.dram_read_bytes = 123456789;
    e.dram_write_bytes = 42;
    // Rounds up across the whole number, so the line shows 100.0000.
    e.tensor_active_pct = 99.99999;
    e.user_scope = "matmul";
    e.scope_depth = 1;
    const PerfMetricModel model(e);
    EXPECT_EQ(model.buildJson(),
              "{\"type\":\"perf_metric_event\",\"pid\":2,\"app\":\"a\",\"session_id\":\"s\","
              "\"name\":\"matmul\",\"start_ns\":10,\"end_ns\":20,\"device_id\":3,"
              "\"sm_throughput_pct\":87.1235,\"l1_hit_rate_pct\":12.5000,"
              "\"l2_hit_rate_pct\":0.0000,\"dram_read_bytes\":123456789,\"dram_write_bytes\":42,"
              "\"tensor_active_pct\":100.0000,\"user_scope\":\"matmul\",\"scope_depth\":1}");
    EXPECT_EQ(model.channel(), Channel::Scope);
}

}  // namespace
}  // namespace vexol::model
