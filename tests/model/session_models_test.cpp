/*
 * Checks, byte for byte, the JSON lines that the session event models write, and the channel each
 * tested model reports. Every test fills an event struct, wraps it in its model and hands that to
 * expectLine, which compares the built line with a literal. The host and device fragments are kept
 * once, as a sample function paired with the text it must produce, and are spliced into the longer
 * lines. Key order is part of the comparison, so moving a key in a layout fails here even though
 * the JSON would mean the same.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/overhead_models.h"
#include "model/session_models.h"
#include "support/json_check.h"

namespace vexol::model {
namespace {

// The load has three decimals on purpose: 12.345 must come out as 12.3 in kHost, which pins the
// single decimal place. Change this and kHost together.
HostSample sampleHost() { return HostSample{12.345, 2048, 16384}; }
constexpr const char* kHost = "{\"cpu_pct\":12.3,\"ram_used_mib\":2048,\"ram_total_mib\":16384}";

// Sets only some members. The rest appear as 0 in kDevice, so the tests also rely on a default
// DeviceSample being zeroed.
DeviceSample sampleDevice() {
    DeviceSample d;
    d.id = 0;
    d.name = "Sim GPU";
    d.uuid = "GPU-0";
    d.vendor = "NVIDIA";
    d.pci_bus = 1;
    d.free_mib = 10;
    d.total_mib = 30;
    d.used_mib = 20;
    d.throttle_therm = true;
    return d;
}
// Must stay in step with sampleDevice. The throttle flags are written as 0 and 1, not as false and
// true, so the set throttle_therm gives 1.
constexpr const char* kDevice =
    "{\"id\":0,\"name\":\"Sim GPU\",\"uuid\":\"GPU-0\",\"vendor\":\"NVIDIA\",\"pci_bus\":1,"
    "\"used_mib\":20,\"free_mib\":10,\"total_mib\":30,\"util_gpu\":0,\"util_mem\":0,\"temp_c\":0,"
    "\"power_mw\":0,\"clk_gfx\":0,\"clk_sm\":0,\"clk_mem\":0,\"throttle_pwr\":0,"
    "\"throttle_therm\":1,\"pcie_rx_bw\":0,\"pcie_tx_bw\":0}";

// Calls through the interface, as a caller holding any model would. The validity check is not
// implied by the comparison: a mistake made alike in the expected text and in the writer would
// pass the first check and fail the second.
void expectLine(const IJsonSerializable& model, const std::string& expected, Channel channel) {
    const std::string line = model.buildJson();
    EXPECT_EQ(line, expected);
    EXPECT_TRUE(test::isValidJsonObject(line)) << line;
    EXPECT_EQ(model.channel(), channel);
}

TEST(SessionModelsTest, InitWithDevicesAndStaticDevices) {
    InitEvent e;
    // The backslash in app below is one character in memory, two in the JSON line, and so four in
    // the expected C++ literal.
    e.pid = 4242;
    e.app = "train\\app";
    e.session_id = "s-1";
    e.log_path = "/tmp/run.log";
    e.ts_ns = 1767225600123456789;
    e.host = sampleHost();
    e.devices = {sampleDevice()};
    CudaStaticDeviceInfo s;
    s.id = 0;
    s.name = "H100";
    s.uuid = "GPU-abc";
    // The major version is written as a string, "9", while the minor version next to it is a plain
    // number. The expected text holds both forms.
    s.compute_major = 9;
    s.compute_minor = 0;
    s.l2_cache_size = 52428800;
    s.shared_mem_per_block = 49152;
    s.regs_per_block = 65536;
    s.multi_processor_count = 132;
    s.warp_size = 32;
    // Two equal entries show the comma between array elements, which the single entry in devices
    // cannot.
    e.cuda_static_devices = {s, s};
    const std::string staticDevice =
        "{\"id\":0,\"name\":\"H100\",\"uuid\":\"GPU-abc\",\"compute_major\":\"9\","
        "\"compute_minor\":0,\"l2_cache_size\":52428800,\"shared_mem_per_block\":49152,"
        "\"regs_per_block\":65536,\"multi_processor_count\":132,\"warp_size\":32}";
    // The first piece is made a std::string because two C string pointers cannot be joined with +.
    expectLine(InitEventModel(e),
               std::string("{\"type\":\"init\",\"pid\":4242,\"app\":\"train\\\\app\","
                           "\"session_id\":\"s-1\",\"log_path\":\"/tmp/run.log\","
                           "\"ts_ns\":1767225600123456789,\"host\":") +
                   kHost + ",\"devices\":[" + kDevice + "],\"cuda_static_devices\":[" +
                   staticDevice + "," + staticDevice + "]}",
               Channel::All);
}

// Empty lists are written as [] and not left out, and a zero load still has its decimal, 0.0, so a
// reader finds the same keys in either case.
TEST(SessionModelsTest, InitWithoutDevicesHasEmptyArrays) {
    InitEvent e;
    e.pid = -7;  // negative numbers keep their sign
    e.ts_ns = -5;
    expectLine(InitEventModel(e),
               "{\"type\":\"init\",\"pid\":-7,\"app\":\"\",\"session_id\":\"\",\"log_path\":\"\","
               "\"ts_ns\":-5,\"host\":{\"cpu_pct\":0.0,\"ram_used_mib\":0,\"ram_total_mib\":0},"
               "\"devices\":[],\"cuda_static_devices\":[]}",
               Channel::All);
}

TEST(SessionModelsTest, Shutdown) {
    // Filled by position, so reordering the struct's members would change what these values mean.
    ShutdownEvent e{99, "app", "sess", 123};
    expectLine(ShutdownEventModel(e),
               "{\"type\":\"shutdown\",\"pid\":99,\"app\":\"app\",\"session_id\":\"sess\","
               "\"ts_ns\":123}",
               Channel::All);
}

TEST(SessionModelsTest, SystemMarkersShareOneLayout) {
    // The structs differ in member order; the JSON order is the same.
    SystemStartEvent start;
    start.pid = 1;
    start.app = "a";
    start.name = "warmup";
    start.session_id = "s";
    start.ts_ns = 10;
    start.host = sampleHost();
    SystemStopEvent stop;
    stop.pid = 1;
    stop.app = "a";
    stop.session_id = "s";
    stop.name = "warmup";
    stop.ts_ns = 10;
    stop.host = sampleHost();
    stop.devices = {sampleDevice()};
    SystemSampleEvent sample;
    sample.pid = 1;
    sample.app = "a";
    sample.session_id = "s";
    sample.name = "warmup";
    sample.ts_ns = 10;
    sample.host = sampleHost();

    // Starts with the comma after the type value and stops right after the devices key. Each check
    // adds its own type in front, and its own array and closing brace behind.
    const std::string body = std::string(",\"pid\":1,\"app\":\"a\",\"session_id\":\"s\","
                                         "\"name\":\"warmup\",\"ts_ns\":10,\"host\":") +
                             kHost + ",\"devices\":";
    expectLine(SystemStartModel(start), "{\"type\":\"system_start\"" + body + "[]}",
               Channel::System);
    expectLine(SystemStopModel(stop),
               "{\"type\":\"system_stop\"" + body + "[" + kDevice + "]}", Channel::System);
    expectLine(SystemSampleModel(sample), "{\"type\":\"system_sample\"" + body + "[]}",
               Channel::System);
}

// The tab in the name is a real tab character in the event and must leave as the two characters
// \t, while the bar in user_scope passes through unchanged.
TEST(SessionModelsTest, ScopeBeginAndEnd) {
    ScopeBeginEvent begin;
    begin.pid = 5;
    begin.app = "a";
    begin.session_id = "s";
    begin.name = "step\t1";
    begin.tag = "train";
    begin.ts_ns = 77;
    begin.host = HostSample{5.0, 1, 2};
    begin.user_scope = "epoch|step\t1";
    begin.scope_depth = 2;
    ScopeEndEvent end;
    end.pid = 5;
    end.app = "a";
    end.session_id = "s";
    end.name = "step\t1";
    end.tag = "train";
    end.ts_ns = 77;
    end.host = HostSample{5.0, 1, 2};
    end.devices = {sampleDevice()};
    end.user_scope = "epoch|step\t1";
    end.scope_depth = 2;

    const std::string body =
        ",\"pid\":5,\"app\":\"a\",\"session_id\":\"s\",\"name\":\"step\\t1\",\"tag\":\"train\","
        "\"ts_ns\":77,\"user_scope\":\"epoch|step\\t1\",\"scope_depth\":2,"
        "\"host\":{\"cpu_pct\":5.0,\"ram_used_mib\":1,\"ram_total_mib\":2},\"devices\":";
    expectLine(ScopeBeginModel(begin), "{\"type\":\"scope_begin\"" + body + "[]}",
               Channel::Scope);
    expectLine(ScopeEndModel(end), "{\"type\":\"scope_end\"" + body + "[" + kDevice + "]}",
               Channel::Scope);
}

TEST(SessionModelsTest, DiagnosticIsOneFlatObjectOnTheSystemChannel) {
    DiagnosticEvent e;
    e.pid = 77;
    e.app = "train";
    e.session_id = "s-9";
    e.ts_ns = 1767225600000000001;
    e.kind = "ring_full";
    // Sent through a signed 64-bit value this would print as -1, and through a double it would be
    // rounded to a number ending in 616.
    e.count = 18446744073709551615ull;  // the whole u64 range
    e.detail = "records dropped: \"ring\" full\n";
    expectLine(DiagnosticModel(e),
               "{\"type\":\"diagnostic\",\"pid\":77,\"app\":\"train\",\"session_id\":\"s-9\","
               "\"ts_ns\":1767225600000000001,\"kind\":\"ring_full\",\"count\":18446744073709551615,"
               "\"detail\":\"records dropped: \\\"ring\\\" full\\n\"}",
               Channel::System);
}

TEST(SessionModelsTest, MonitorOverheadIsOneFlatObjectOnTheSystemChannel) {
    MonitorOverheadEvent e;
    e.pid = 77;
    e.app = "train";
    e.session_id = "s-9";
    e.kind = "engine_collect";
    e.tid = 4242;
    e.start_ns = 1767225600000000001;
    // The two times are 41,000,000 ns apart, but the line carries both ends and no duration. Their
    // last digit, 1, would be lost in a double.
    e.end_ns = 1767225600041000001;
    e.detail = "stop \"and\" collect\n";
    expectLine(MonitorOverheadModel(e),
               "{\"type\":\"monitor_overhead\",\"pid\":77,\"app\":\"train\",\"session_id\":\"s-9\","
               "\"kind\":\"engine_collect\",\"tid\":4242,\"start_ns\":1767225600000000001,"
               "\"end_ns\":1767225600041000001,\"detail\":\"stop \\\"and\\\" collect\\n\"}",
               Channel::System);
}

// Flags here are the words true and false, unlike the 0 and 1 of a device's throttle flags. The
// rate of -1 shows that this field is signed.
TEST(SessionModelsTest, SessionOptionsWritesEnumerationsAsNamesAndFlagsAsWords) {
    SessionOptionsEvent e;
    e.pid = -5;
    e.app = "train";
    e.session_id = "s-9";
    e.ts_ns = 1767225600000000001;
    e.system_sample_rate_ms = 250;
    e.kernel_sample_rate_ms = -1;
    e.backend = "cuda";
    e.sampling_auto_start = true;
    e.enable_kernel_details = false;
    e.enable_stack_trace = true;
    e.profiling_engine = "pc\tsampling";
    expectLine(SessionOptionsModel(e),
               "{\"type\":\"session_options\",\"pid\":-5,\"app\":\"train\",\"session_id\":\"s-9\","
               "\"ts_ns\":1767225600000000001,\"system_sample_rate_ms\":250,\"kernel_sample_rate_ms\":-1,"
               "\"backend\":\"cuda\",\"sampling_auto_start\":true,\"enable_kernel_details\":false,"
               "\"enable_stack_trace\":true,\"profiling_engine\":\"pc\\tsampling\"}",
               Channel::System);
}

}  // namespace
}  // namespace vexol::model
