/*
 * Opens and closes monitoring sessions through the public init() and shutdown(), then reads the
 * log files back and checks which records landed where. A fixture installs a fake GPU platform and
 * gives each test its own temporary directory. The session, the platform pointer and the activity
 * ring are shared by the whole process, so what one test leaves behind can reach the next.
 * runtime() is valid only while a session is open, so ids are copied before shutdown. Log lines
 * are gathered in memory first, so files are read after shutdown, or polled. The later tests cover
 * process exit, fork and records left over from an earlier session.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backends/nvidia/activity_push.h"
#include "backends/nvidia/cupti_backend.h"
#include "sim/device/simulated_device.h"
#include "core/debug_logger.h"
#include "session/monitor.h"
#include "core/ring_buffer.h"
#include "core/runtime.h"
#include "vexol/vexol.h"
#include "support/fake_platform.h"
#include "support/fork_with_threads.h"
#include "session_fakes.h"
#include "session_test_util.h"

namespace vexol {
namespace {

using test::num;
using test::str;

// Tests may close the session themselves or leave it open, because TearDown calls shutdown() in
// either case and a shutdown without a session does nothing.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setPlatform(&gpu_); }
    // The order matters: the session closes while its platform is still installed and its log
    // directory still exists. The working directory is restored last, but before dir_ is
    // destroyed, so the process never stands in a removed directory.
    void TearDown() override {
        shutdown();
        // The switch is static, so debug output turned on for one test would otherwise carry over
        // into the next.
        DebugLogger::setEnabled(false);
        platform::setPlatform(nullptr);
        if (!savedCwd_.empty()) std::filesystem::current_path(savedCwd_);
    }

    // Changes the working directory of the whole process, for tests that use relative log paths.
    // Call it once per test: a second call would save the temporary directory as the place to
    // return to.
    void enterTempDir() {
        savedCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    // Only the log path is set. The profiling engine keeps its default, PcSampling, so tests that
    // want no engine must set ProfilingEngine::None themselves.
    InitOptions optionsAt(const std::string& base) {
        InitOptions o;
        o.log_path = dir_.file(base);
        return o;
    }
    // Sees only what has already been written out; a record logged in an open session may still be
    // missing.
    std::vector<std::string> lines(const std::string& file) { return test::readLines(dir_.file(file)); }

    testing::FakePlatform gpu_;
    test::TempDir dir_;
    // Empty means that enterTempDir() was not called, and TearDown then leaves the working
    // directory alone.
    std::filesystem::path savedCwd_;
};

TEST_F(SessionTest, DefaultsWriteVexolLogWithTheInitRecordInAllThreeFiles) {
    sim::SimulatedDevice sim;
    platform::setPlatform(&sim);
    enterTempDir();
    ASSERT_TRUE(init(InitOptions{}));
    // Copied now because runtime() is null once the session has closed.
    const std::string id = runtime()->session_id;
    shutdown();

    for (const char* channel : {"device", "scope", "system"}) {
        SCOPED_TRACE(channel);
        auto l = lines(std::string("vexol.") + channel + ".log");
        // At least two, not exactly two: the system file also holds the session_options record
        // between init and shutdown.
        ASSERT_GE(l.size(), 2u);
        for (const auto& line : l) EXPECT_TRUE(test::isValidJsonObject(line)) << line;
        EXPECT_EQ(str(l.front(), "type"), "init");
        EXPECT_EQ(str(l.front(), "app"), "vexol");
        EXPECT_EQ(str(l.front(), "log_path"), "vexol.log");
        EXPECT_EQ(str(l.front(), "session_id"), id);
        EXPECT_EQ(num(l.front(), "pid"), detail::GetPid());
        // The two device lists are independent: "devices" is empty here although
        // "cuda_static_devices" describes the simulated device.
        EXPECT_EQ(*test::jsonRawValue(l.front(), "devices"), "[]");
        EXPECT_NE(str(l.front(), "cuda_static_devices").find("NVIDIA H100 80GB HBM3"), std::string::npos);
        EXPECT_EQ(str(l.back(), "type"), "shutdown");
        EXPECT_EQ(str(l.back(), "session_id"), id);
    }
    // sampling_auto_start is off by default, so no sampling marker is written.
    EXPECT_TRUE(test::ofType(lines("vexol.system.log"), "system_start").empty());
    // sim is local to the test while TearDown still uses the installed platform, so the fixture's
    // own is put back before sim goes away.
    platform::setPlatform(&gpu_);
}

TEST_F(SessionTest, AppNameAndLogPathGiveTheBasePath) {
    // The relative paths below then resolve inside the directory that lines() reads from.
    enterTempDir();
    // wantBase is the path the init record reports; file is the scope channel's file. A trailing
    // ".log" gives way to the channel suffix, so "train.log" becomes "train.scope.log", while
    // another extension stays: "out.txt" becomes "out.txt.scope.log". An empty app name falls back
    // to "vexol" and an empty log path to the app name plus ".log".
    const struct {
        const char* app;
        const char* log;
        const char* wantApp;
        const char* wantBase;
        const char* file;
    } cases[] = {
        {"", "", "vexol", "vexol.log", "vexol.scope.log"},
        {"train", "", "train", "train.log", "train.scope.log"},
        {"x", "run", "x", "run", "run.scope.log"},
        {"x", "out.txt", "x", "out.txt", "out.txt.scope.log"},
        // A directory: the files are named after the application in it.
        {"x", "logs/", "x", "logs/x.log", "logs/x.scope.log"},
        {"y", ".", "y", "./y.log", "y.scope.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        InitOptions o;
        o.app_name = c.app;
        o.log_path = c.log;
        ASSERT_TRUE(init(o));
        EXPECT_EQ(runtime()->app_name, c.wantApp);
        shutdown();
        // Each case has a file name of its own, so the first line belongs to this case. Sessions
        // append, and a repeated name would show an older init record here.
        auto l = lines(c.file);
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(str(l.front(), "app"), c.wantApp);
        EXPECT_EQ(str(l.front(), "log_path"), c.wantBase);
    }
}

// Both sessions use one path, so the files also show that the second session appends to the first
// one's records.
TEST_F(SessionTest, SecondInitClosesTheFirstSessionBeforeOpeningItsOwn) {
    ASSERT_TRUE(init(optionsAt("same.log")));
    const std::string first = runtime()->session_id;
    ASSERT_TRUE(init(optionsAt("same.log")));
    const std::string second = runtime()->session_id;
    shutdown();
    EXPECT_NE(first, second);

    for (const char* file : {"same.device.log", "same.scope.log", "same.system.log"}) {
        SCOPED_TRACE(file);
        // Only the system file holds session_options; dropping it lets one list of four records
        // serve all three files.
        auto l = test::withoutType(lines(file), "session_options");
        ASSERT_EQ(l.size(), 4u);
        const std::pair<const char*, const std::string*> want[] = {
            {"init", &first}, {"shutdown", &first}, {"init", &second}, {"shutdown", &second}};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(str(l[i], "type"), want[i].first) << i;
            EXPECT_EQ(str(l[i], "session_id"), *want[i].second) << i;
        }
        // Equal stamps are allowed: the first session's shutdown may fall on the same clock
        // reading as the second one's init.
        EXPECT_LE(num(l[1], "ts_ns"), num(l[2], "ts_ns"));
    }
}

// The record is compared as text, so the order of its fields and their spelling are part of what
// is checked. A new option needs its place in both expected strings.
TEST_F(SessionTest, TheSessionsOptionsFollowTheInitRecordOnce) {
    struct Case {
        const char* name;
        void (*set)(InitOptions&);
        const char* options;  // the record after its pid, app, session_id and ts_ns
    } cases[] = {
        {"defaults", [](InitOptions&) {},
         "\"system_sample_rate_ms\":0,\"kernel_sample_rate_ms\":0,\"backend\":\"Auto\",\"sampling_auto_start\":false,"
         "\"enable_kernel_details\":false,\"enable_stack_trace\":true,\"profiling_engine\":\"PcSampling\""},
        {"everything changed",
         [](InitOptions& o) {
             o.system_sample_rate_ms = 250;
             o.kernel_sample_rate_ms = 7;
             o.backend = BackendKind::None;
             o.sampling_auto_start = true;
             o.enable_kernel_details = true;
             o.enable_stack_trace = false;
             o.profiling_engine = ProfilingEngine::SassMetrics;
         },
         "\"system_sample_rate_ms\":250,\"kernel_sample_rate_ms\":7,\"backend\":\"None\",\"sampling_auto_start\":true,"
         "\"enable_kernel_details\":true,\"enable_stack_trace\":false,\"profiling_engine\":\"SassMetrics\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitOptions o = optionsAt("opts.log");
        o.app_name = "optapp";
        c.set(o);
        ASSERT_TRUE(init(o));
        const std::string session = runtime()->session_id;
        shutdown();
        const auto system = lines("opts.system.log");
        ASSERT_GE(system.size(), 3u);
        EXPECT_EQ(test::ofType(system, "session_options").size(), 1u);
        // Everything before the timestamp's value is known in advance and can be compared exactly;
        // the value itself can't.
        const std::string head = "{\"type\":\"session_options\",\"pid\":" + std::to_string(detail::GetPid()) +
                                 ",\"app\":\"optapp\",\"session_id\":\"" + session + "\",\"ts_ns\":";
        // rfind with position 0 matches only at the start of the line, which makes it a prefix
        // test.
        ASSERT_EQ(system[1].rfind(head, 0), 0u) << system[1];
        EXPECT_GE(num(system[1], "ts_ns"), num(system[0], "ts_ns"));
        // Skips the timestamp: the first comma after head ends its digits. From
        // ...,"ts_ns":123,"system_sample_rate_ms":0,... the rest starts at
        // "system_sample_rate_ms", and the closing brace is added to the expected text to match.
        const std::string rest = system[1].substr(system[1].find(',', head.size()) + 1);
        EXPECT_EQ(rest, std::string(c.options) + "}");
        for (const char* other : {"opts.device.log", "opts.scope.log"})
            EXPECT_TRUE(test::ofType(lines(other), "session_options").empty()) << other;
        // Both cases log to the same name and sessions append, so without the wipe the second case
        // would count two session_options records.
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
    }
}

TEST_F(SessionTest, ShutdownWithoutSessionWritesAndPrintsNothing) {
    InitOptions o = optionsAt("x.log");
    // Debug output is requested so that the silence checked below is not merely the result of
    // never having asked for any.
    o.enable_debug_output = true;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init(o));
    shutdown();
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    // Taken after the real shutdown; comparing whole contents later catches any added line, not
    // just a second shutdown record.
    const auto before = lines("x.system.log");

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    shutdown();
    shutdown();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(lines("x.system.log"), before);
    EXPECT_EQ(runtime(), nullptr);
}

TEST_F(SessionTest, UnwritableBasePathStillOpensTheSession) {
    { std::ofstream(dir_.file("plain_file")) << "x"; }
    // plain_file is a regular file, so no directory can be made beneath it and no channel file can
    // be opened. init() still succeeds, and the failure shows only as a message on stderr.
    InitOptions o = optionsAt("plain_file/sub/run.log");
    o.enable_debug_output = true;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(init(o));
    EXPECT_NE(runtime(), nullptr);
    { ScopedMonitor s("still_fine"); }
    shutdown();
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open log file: "), std::string::npos) << err;
    EXPECT_EQ(runtime(), nullptr);
}

// Unlike a path that cannot be opened, a directory standing at a channel's own file name makes
// init() return false.
TEST_F(SessionTest, ADirectoryAtAChannelsFileNameRefusesTheSessionAndSaysWhy) {
    std::filesystem::create_directories(dir_.file("run.system.log"));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(init(optionsAt("run.log")));  // debug output off: still said
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(runtime(), nullptr);
    EXPECT_NE(err.find("cannot log to " + dir_.file("run.system.log") + ": it is a directory, not a file"),
              std::string::npos)
        << err;
    // The refusal leaves no other channel's file behind, even though only the system channel's
    // name was taken.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("run.device.log")));
}

TEST_F(SessionTest, SamplingMarkersArePairedPerSession) {
    // Mended: every session that wrote "sampling_start" ends with
    // "sampling_end", decided by its own options, also when a second init
    // closes it.
    InitOptions first = optionsAt("first.log");
    first.sampling_auto_start = true;
    ASSERT_TRUE(init(first));
    InitOptions second = optionsAt("second.log");  // no auto start
    ASSERT_TRUE(init(second));
    shutdown();

    // Gives each line as "type:name". Records without a name end in the colon, as in "init:".
    auto names = [&](const std::string& file) {
        std::vector<std::string> out;
        for (const auto& l : lines(file)) out.push_back(str(l, "type") + ":" + str(l, "name"));
        return out;
    };
    EXPECT_EQ(names("first.system.log"),
              (std::vector<std::string>{"init:", "session_options:", "system_start:sampling_start",
                                        "system_stop:sampling_end", "shutdown:"}));
    EXPECT_EQ(names("second.system.log"), (std::vector<std::string>{"init:", "session_options:", "shutdown:"}));
}

TEST_F(SessionTest, SessionIdsFollowTheVersion4Layout) {
    // The fixed 4 is the version digit. The class [89ab] holds the four hex digits whose top two
    // bits are 10, the variant.
    const std::regex layout("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> ids;
    // From the second round on, init() closes the session before it, so a single shutdown after
    // the loop is enough.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(init(optionsAt("ids.log")));
        const std::string id = runtime()->session_id;
        EXPECT_TRUE(std::regex_match(id, layout)) << id;
        ids.insert(id);
    }
    shutdown();
    EXPECT_EQ(ids.size(), 8u);
}

TEST_F(SessionTest, TelemetryBackendErrorLineAndStaticDevices) {
    sim::SimulatedDevice sim;
    platform::setPlatform(&sim);
    const std::string nvidia = "NVIDIA telemetry not available (VEXOL_ENABLE_NVIDIA=OFF or NVML not found).";
    // Missing telemetry is not fatal: init() must succeed in each case. The static devices depend
    // on the backend kind alone. The cast value 7 gets the NVIDIA reason but, unlike Auto and
    // Nvidia, no static devices.
    const struct {
        BackendKind backend;
        std::string reason;
        bool staticDevices;
    } cases[] = {
        {BackendKind::Auto, nvidia, true},
        {BackendKind::Nvidia, nvidia, true},
        {BackendKind::Amd, "AMD telemetry not available (VEXOL_ENABLE_AMD=OFF or ROCm not found).", false},
        {BackendKind::None, "", false},
        {static_cast<BackendKind>(7), nvidia, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.backend));
        InitOptions o = optionsAt("tele.log");
        o.backend = c.backend;
        o.enable_debug_output = true;
        // Sessions append, so the previous case's file must go for l.front() to be this case's
        // init record. On the first round there is no file, and remove() just returns false.
        std::filesystem::remove(dir_.file("tele.system.log"));
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(init(o));
        shutdown();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        // The whole line is matched, prefix included, so a change to either breaks this check. For
        // BackendKind::None the reason is empty and the line ends right after "backend: ".
        const std::string want = "[VEXOL-ERROR] core/vexol:162: Failed to initialize GPU backend: " + c.reason + "\n";
        EXPECT_NE(err.find(want), std::string::npos) << err;
        const auto l = lines("tele.system.log");
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(*test::jsonRawValue(l.front(), "cuda_static_devices") != "[]", c.staticDevices);
    }
    platform::setPlatform(&gpu_);
}

// An engine other than None turns kernel details on even when the option is off; with None the
// option decides.
TEST_F(SessionTest, ProfilingEngineImpliesKernelDetailsForTheMonitor) {
    const struct {
        ProfilingEngine engine;
        bool details;
        bool want;
    } cases[] = {
        {ProfilingEngine::PcSampling, false, true},
        {ProfilingEngine::None, false, false},
        {ProfilingEngine::None, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.engine));
        InitOptions o = optionsAt("details.log");
        o.profiling_engine = c.engine;
        o.enable_kernel_details = c.details;
        ASSERT_TRUE(init(o));
        // Read while the session is open, and not used after the shutdown below. The cast gives
        // null if the backend is of another type, which the next check catches before the options
        // are read.
        auto* backend = dynamic_cast<CuptiBackend*>(Monitor::GetBackend());
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(backend->opts.enable_kernel_details, c.want);
        EXPECT_EQ(backend->opts.profiling_engine, c.engine);
        EXPECT_EQ(backend->opts.sampling_period, 5000);
        shutdown();
    }
}

TEST_F(SessionTest, DroppedRecordsAreReportedAtShutdown) {
    InitOptions o = optionsAt("drops.log");
    o.enable_debug_output = true;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(init(o));
    // Counted directly, which gives an exact number without having to fill the ring faster than
    // the collector empties it.
    g_monitorBuffer.countDrop();
    g_monitorBuffer.countDrop();
    shutdown();
    ASSERT_TRUE(init(o));  // a session without drops says nothing about them
    shutdown();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    const std::string line = "[VEXOL] Dropped 2 activity records (ring buffer full)\n";
    // Exactly 2, whatever earlier tests dropped: the report covers one session, although dropped()
    // keeps counting across sessions.
    const auto at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    // Searches from behind the first report, so any mention by the second session is found.
    EXPECT_EQ(out.find("Dropped", at + line.size()), std::string::npos);
}

// The child process exits with its session still open, so the closing records can only come from
// what runs during exit. The parent then reads the child's files.
TEST_F(SessionTest, ExitWithOpenSessionClosesTheLog) {
    const std::string base = dir_.file("exit.log");
    EXPECT_EXIT(
        {
            InitOptions o;
            o.log_path = base;
            o.sampling_auto_start = true;
            init(o);
            { ScopedMonitor s("before_exit"); }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Four lines remain: init, sampling_start, sampling_end and shutdown. The end marker is
    // therefore at index 2, and it has to come before the shutdown record.
    auto l = test::withoutType(lines("exit.system.log"), "session_options");
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(str(l[2], "name"), "sampling_end");
    EXPECT_EQ(str(l[3], "type"), "shutdown");
    EXPECT_EQ(test::ofType(lines("exit.scope.log"), "scope_end").size(), 1u);
}

// Runs child in a forked process and returns its exit status (-1 when it
// did not exit normally). The child leaves through exit(), so the process's
// exit handlers run there as they would in a real program.
template <typename Child>
int inForkedChild(Child child) {
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = fork();
    if (pid == 0) {
        child();
        // The child must not return into the test body, or it would run the parent's checks and
        // teardown as well. A child that wants to report a failure exits with its own code before
        // this point.
        std::exit(0);
    }
    int status = 0;
    // The order of the checks matters. With a pid of -1 waitpid would wait for any child, so a
    // failed fork is ruled out first, and status means something only once waitpid has returned
    // this child. A child killed by a signal gives -1.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(SessionTest, ForkedChildDisownsTheParentsSession) {
    VEXOL_SKIP_FORK_WITH_THREADS_UNDER_ASAN();
    ASSERT_TRUE(init(optionsAt("parent.log")));
    const std::string id = runtime()->session_id;
    { ScopedMonitor s("before_fork"); }  // still gathered in the channel, not in the file

    // The child inherits the session's memory, including the gathered line. Its scope, its marker,
    // its shutdown and its exit handlers must all leave the parent's files alone.
    EXPECT_EQ(inForkedChild([] {
                  { ScopedMonitor s("in_child"); }
                  systemStart("in_child");
                  shutdown();
              }),
              0);

    { ScopedMonitor s("after_fork"); }
    shutdown();
    for (const char* channel : {"device", "scope", "system"}) {
        SCOPED_TRACE(channel);
        const auto l = lines(std::string("parent.") + channel + ".log");
        ASSERT_EQ(test::ofType(l, "init").size(), 1u);
        const auto shutdowns = test::ofType(l, "shutdown");
        ASSERT_EQ(shutdowns.size(), 1u);
        // One shutdown record is not enough: it must carry the parent's pid, or the child could
        // have closed the log.
        EXPECT_EQ(num(shutdowns[0], "pid"), detail::GetPid());
        for (const auto& line : l) {
            EXPECT_EQ(num(line, "pid"), detail::GetPid()) << line;
            EXPECT_EQ(str(line, "session_id"), id) << line;
        }
    }
    const auto scopes = lines("parent.scope.log");
    std::vector<std::string> names;
    for (const auto& l : test::ofType(scopes, "scope_begin")) names.push_back(str(l, "name"));
    // A second "before_fork" would mean that the child wrote out its copy of the gathered lines,
    // and "in_child" that its scope reached the parent's file. "after_fork" shows that the
    // parent's session still works.
    EXPECT_EQ(names, (std::vector<std::string>{"before_fork", "after_fork"}));
}

TEST_F(SessionTest, ForkedChildThatCallsInitGetsItsOwnSession) {
    VEXOL_SKIP_FORK_WITH_THREADS_UNDER_ASAN();
    ASSERT_TRUE(init(optionsAt("parent.log")));
    const std::string parentId = runtime()->session_id;
    const std::string childBase = dir_.file("child.log");
    EXPECT_EQ(inForkedChild([&] {
                  InitOptions o;
                  o.log_path = childBase;
                  // A failed check in the child would not reach the parent's results, so the
                  // failure travels as exit code 2, which the comparison with 0 reports.
                  if (!init(o)) std::exit(2);
                  { ScopedMonitor s("child_scope"); }
                  shutdown();
              }),
              0);
    shutdown();

    const auto child = lines("child.scope.log");
    // init, scope_begin, scope_end and shutdown.
    ASSERT_EQ(child.size(), 4u);
    EXPECT_EQ(str(child[0], "type"), "init");
    EXPECT_EQ(str(child[1], "name"), "child_scope");
    EXPECT_EQ(str(child[3], "type"), "shutdown");
    EXPECT_NE(str(child[0], "session_id"), parentId);
    // The record must carry the child's own pid, not one remembered from before the fork.
    EXPECT_NE(num(child[0], "pid"), detail::GetPid());
    EXPECT_EQ(str(child[0], "session_id"), str(child[3], "session_id"));
    const auto parent = lines("parent.scope.log");
    ASSERT_EQ(parent.size(), 2u);  // init and shutdown, nothing of the child's
    EXPECT_EQ(num(parent[1], "pid"), detail::GetPid());
}

TEST_F(SessionTest, RecordsLeftInTheRingAreNotWrittenIntoTheNextSession) {
    test::NumberedEvents gpu;
    platform::setPlatform(&gpu);
    // Pushed with no collector running, as a straggler would after the
    // previous session's final drain.
    ActivityRecord copy;
    copy.type = TraceType::Memcpy;
    copy.corr_id = 4242;
    copy.start_ns = 1;
    // A range holds two event handles, so discarding it must also release them. The fake platform
    // never looks behind the handles, so plain numbers will do.
    ActivityRecord range;
    range.type = TraceType::Range;
    range.name_id = NameTable::instance().intern("left_over");
    range.start_event = reinterpret_cast<cudaEvent_t>(uintptr_t{1});
    range.stop_event = reinterpret_cast<cudaEvent_t>(uintptr_t{2});
    ASSERT_TRUE(g_monitorBuffer.push(copy));
    ASSERT_TRUE(g_monitorBuffer.push(range));
    // Read after both pushes and before init(), so the difference below is what opening and
    // closing the next session discarded.
    const uint64_t drops = g_monitorBuffer.dropped();

    InitOptions o = optionsAt("next.log");
    o.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(o));
    shutdown();
    platform::setPlatform(&gpu_);

    EXPECT_TRUE(test::ofType(lines("next.device.log"), "memcpy_event").empty());
    EXPECT_TRUE(test::ofType(lines("next.scope.log"), "scope_begin").empty());
    EXPECT_EQ(gpu.destroyed.load(), 2);
    // Discarded records count as drops: one for the copy and one for the range. The two destroyed
    // events both belong to the range.
    EXPECT_EQ(g_monitorBuffer.dropped(), drops + 2);
}

TEST_F(SessionTest, RecordsSetAsideByAnEarlierSessionAreNotWrittenIntoTheNextSession) {
    // With no collector running a completion sets records aside once the
    // ring is full, as one arriving after the last session's drain would.
    ActivityRecord copy;
    copy.type = TraceType::Memcpy;
    copy.corr_id = 4243;
    // Counted rather than taken from a constant, so the check holds for any ring capacity.
    size_t inRing = 0;
    while (g_monitorBuffer.tryPush(copy)) ++inRing;
    // The ring is full now, yet the call reports success because the record is set aside; the next
    // line confirms that it went there.
    ASSERT_TRUE(pushActivityRecord(copy));
    ASSERT_EQ(spilledActivityCount(), 1u);
    const uint64_t drops = g_monitorBuffer.dropped();

    InitOptions o = optionsAt("next.log");
    o.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(o));
    shutdown();

    EXPECT_TRUE(test::ofType(lines("next.device.log"), "memcpy_event").empty());
    EXPECT_EQ(spilledActivityCount(), 0u);
    // With n records in the ring and one set aside, n + 1 drops are expected. The sum needs both
    // places to be empty when the test starts, since other leftovers would be counted too.
    EXPECT_EQ(g_monitorBuffer.dropped(), drops + inRing + 1);
}

// A killed process loses only what it logged last: the collector writes the
// channels' gathered lines out every 100 ms, long before the channel's
// buffer fills. Waits for the line without a tight bound.
TEST_F(SessionTest, GatheredLinesReachTheFileWithoutShutdown) {
    InitOptions o = optionsAt("live.log");
    o.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(o));
    systemStart("written_out");
    // The limit only ends a failing run. A passing one leaves the loop as soon as the line
    // appears.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < giveUp) {
        // Keeping the earlier value of found stops a later line with another name from undoing a
        // match.
        for (const auto& l : lines("live.system.log")) found = found || str(l, "name") == "written_out";
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The session is still open here, as TearDown closes it afterwards, so shutdown cannot have
    // written the line.
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vexol
