/*
 * Checks what opening and closing named scopes leaves behind: the begin and end records in the
 * scope log, and the stack of open names each thread keeps. The fixture opens a session on a fake
 * platform in a temporary directory; tests open and end scopes in chosen orders, then flush the
 * logger and parse the log files back. Stack and log are checked separately, because a name comes
 * off the stack even where no record may be written. Later tests carry scopes across shutdown,
 * fork and a throwing begin, and swap in a recording backend to see which hooks a scope calls.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/debug_logger.h"
#include "session/monitor.h"
#include "core/runtime.h"
#include "session/portable_scope.h"
#include "vexol/vexol.h"
#include "support/fake_platform.h"
#include "support/fork_with_threads.h"
#include "session_test_util.h"

namespace vexol {
namespace {

using test::num;
using test::str;

// One parsed begin or end record; path holds the record's user_scope, the names joined by "|" from
// the outermost, and depth is the number of names before the last, so "a|b" has depth 1.
struct ScopeLine {
    std::string type, name, tag, path;
    int64_t depth;
};

class ScopeTest : public ::testing::Test {
protected:
    // The fake platform goes in before init, so that the session never opens against the real one.
    void SetUp() override {
        platform::setPlatform(&gpu_);
        open(ProfilingEngine::None);
    }
    // The session closes while the fake platform is still installed. The name stack belongs to the
    // thread and not to the session, so it is cleared here, or a test that failed halfway would
    // pass its names on to the next one.
    void TearDown() override {
        shutdown();
        DebugLogger::setEnabled(false);
        getThreadScopeStack().clear();
        platform::setPlatform(nullptr);
    }

    // Each call uses the same log path, so a test that shuts down and opens again has both
    // sessions in one set of files; raw() and scopes() treat that differently.
    void open(ProfilingEngine engine, bool debug = false) {
        InitOptions o;
        o.log_path = dir_.file("s.log");
        o.profiling_engine = engine;
        o.enable_debug_output = debug;
        ::testing::internal::CaptureStderr();  // the backend's CUPTI failure report
        // The result is kept until the capture has ended: an ASSERT returns from this function at
        // once and would leave stderr captured.
        const bool opened = init(o);
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(opened);
    }

    // The lines the current (or last) session wrote to a channel.
    std::vector<std::string> raw(const char* channel) {
        // Records may still be on their way to the file while a session is open, so they are
        // flushed first. After a shutdown there is no runtime and the file is read as it stands.
        if (runtime() != nullptr) runtime()->logger->flush();
        auto all = test::readLines(dir_.file(std::string("s.") + channel + ".log"));
        // The last init record marks where the newest session starts: for init, x, init, y the
        // result is init, y. Index 0 is therefore the init record and a test's own records start
        // at 1. Without any init record all lines are returned.
        size_t lastInit = 0;
        for (size_t i = 0; i < all.size(); ++i)
            if (str(all[i], "type") == "init") lastInit = i;
        return {all.begin() + static_cast<std::ptrdiff_t>(lastInit), all.end()};
    }

    // The scope_begin/scope_end lines of the scope channel, all sessions.
    std::vector<ScopeLine> scopes() {
        if (runtime() != nullptr) runtime()->logger->flush();
        std::vector<ScopeLine> out;
        for (const auto& l : test::readLines(dir_.file("s.scope.log"))) {
            const std::string type = str(l, "type");
            if (type != "scope_begin" && type != "scope_end") continue;
            out.push_back({type, str(l, "name"), str(l, "tag"), str(l, "user_scope"), num(l, "scope_depth")});
        }
        return out;
    }

    // Tags are not compared, so the expected lines may leave them empty. The size check comes
    // first because the loop indexes both lists; it leaves this helper only, not the calling test.
    static void expectScopes(const std::vector<ScopeLine>& got, const std::vector<ScopeLine>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].type, want[i].type);
            EXPECT_EQ(got[i].name, want[i].name);
            EXPECT_EQ(got[i].path, want[i].path);
            EXPECT_EQ(got[i].depth, want[i].depth);
        }
    }

    // A member, so that it outlives TearDown, which takes the pointer to it out of the platform.
    testing::FakePlatform gpu_;
    test::TempDir dir_;
};

TEST_F(ScopeTest, SingleAndNestedScopes) {
    {
        ScopedMonitor a("a");
        EXPECT_EQ(getThreadScopeStack(), std::vector<std::string>{"a"});
        ScopedMonitor b("b");
    }
    { ScopedMonitor c("c"); }
    EXPECT_TRUE(getThreadScopeStack().empty());
    // b is destroyed before a, in reverse order of declaration, so its end comes first. c opens on
    // an empty stack and is back at depth 0 with a path of its own name.
    expectScopes(scopes(), {{"scope_begin", "a", "", "a", 0},
                            {"scope_begin", "b", "", "a|b", 1},
                            {"scope_end", "b", "", "a|b", 1},
                            {"scope_end", "a", "", "a", 0},
                            {"scope_begin", "c", "", "c", 0},
                            {"scope_end", "c", "", "c", 0}});
}

// A scope's end carries its begin's path and depth, so a reader pairs the
// two (by path) however the scopes around it ended; the end of b used to be
// recorded as "b" at depth 0, which no begin matches.
TEST_F(ScopeTest, OutOfOrderEndRemovesItsOwnNameAndKeepsItsBeginsPath) {
    // Held by pointer so that the test picks the order of the ends, which block scoping would fix.
    auto a = std::make_unique<ScopedMonitor>("a");
    auto b = std::make_unique<ScopedMonitor>("b");
    a.reset();  // removes a; b stays open
    EXPECT_EQ(getThreadScopeStack(), std::vector<std::string>{"b"});
    { ScopedMonitor c("c"); }  // opened after a ended: inside b only
    b.reset();
    EXPECT_TRUE(getThreadScopeStack().empty());
    // c counts only what is open when it begins, b, and gets "b|c" at depth 1. The end of b still
    // says "a|b" although a is long gone, since path and depth were settled at its begin.
    expectScopes(scopes(), {{"scope_begin", "a", "", "a", 0},
                            {"scope_begin", "b", "", "a|b", 1},
                            {"scope_end", "a", "", "a", 0},
                            {"scope_begin", "c", "", "b|c", 1},
                            {"scope_end", "c", "", "b|c", 1},
                            {"scope_end", "b", "", "a|b", 1}});
}

// C++ and Python (portable) scopes are recorded alike, mixed either way.
TEST_F(ScopeTest, CppAndPortableScopesShareOnePathRule) {
    using End = std::function<void()>;
    using Open = End (*)(const char*);
    // std::function needs a copyable target, hence the shared pointer. The closure holds the last
    // reference, so calling it destroys the monitor, and that is what ends the scope.
    const Open cpp = [](const char* n) -> End {
        auto s = std::make_shared<ScopedMonitor>(n);
        return [s]() mutable { s.reset(); };
    };
    // A portable scope ends by an explicit call; the object itself lives on until its closure goes
    // at the end of the loop pass.
    const Open portable = [](const char* n) -> End {
        auto s = std::make_shared<PortableScope>(n, "");
        return [s] { s->end(); };
    };
    const struct {
        const char* kinds;
        Open outer, inner;
    } cases[] = {{"cpp in portable", portable, cpp}, {"portable in cpp", cpp, portable},
                 {"portable in portable", portable, portable}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kinds);
        // scopes() returns the whole log, and each case adds four lines: the second case starts at
        // 4, the third at 8.
        const size_t before = scopes().size();
        End a = c.outer("a");
        End b = c.inner("b");
        a();  // out of order
        EXPECT_EQ(getThreadScopeStack(), std::vector<std::string>{"b"});
        b();
        EXPECT_TRUE(getThreadScopeStack().empty());
        auto all = scopes();
        expectScopes({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()},
                     {{"scope_begin", "a", "", "a", 0},
                      {"scope_begin", "b", "", "a|b", 1},
                      {"scope_end", "a", "", "a", 0},
                      {"scope_end", "b", "", "a|b", 1}});
    }
}

// With its own name nowhere on the stack, a scope's end takes the last entry instead: from x, y it
// removes y and leaves x.
TEST_F(ScopeTest, ScopeWhoseEntryWasReplacedEndsTheInnermostName) {
    auto a = std::make_unique<ScopedMonitor>("a");
    getThreadScopeStack() = {"x", "y"};  // the stack replaced wholesale
    a.reset();
    EXPECT_EQ(getThreadScopeStack(), std::vector<std::string>{"x"});
    getThreadScopeStack().clear();
}

TEST_F(ScopeTest, ThreadsDoNotSeeEachOthersScopes) {
    ScopedMonitor outer("main_scope");
    std::thread worker([] {
        ScopedMonitor w("worker");
        EXPECT_EQ(getThreadScopeStack(), std::vector<std::string>{"worker"});
    });
    worker.join();
    // The main thread's scope is still open here, so there are three lines: its begin, then the
    // worker's begin and end. The worker's path has no "main_scope" in front and its depth is 0.
    auto lines = scopes();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].path, "worker");
    EXPECT_EQ(lines[1].depth, 0);
    EXPECT_EQ(lines[2].path, "worker");
}

// A scope begun without a session pushes no name, yet its end is recorded in the session open by
// then, under its own name at depth 0. The end must also cope with an empty stack.
TEST_F(ScopeTest, ScopeBegunBeforeInitEndsOnAnEmptyStack) {
    shutdown();
    auto early = std::make_unique<ScopedMonitor>("early");
    EXPECT_TRUE(getThreadScopeStack().empty());  // no session: stack untouched
    open(ProfilingEngine::None);
    early.reset();
    auto lines = scopes();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, "scope_end");
    EXPECT_EQ(lines[0].path, "early");
    EXPECT_EQ(lines[0].depth, 0);
}

TEST_F(ScopeTest, ScopeEndedAfterShutdownTakesItsNameOffTheStackAndWritesNothing) {
    auto late = std::make_unique<ScopedMonitor>("late");
    auto other = std::make_unique<ScopedMonitor>("other");
    shutdown();
    late.reset();  // no session: nothing written, only its own entry removed
    EXPECT_EQ(getThreadScopeStack(), std::vector<std::string>{"other"});
    other.reset();
    EXPECT_TRUE(getThreadScopeStack().empty());
    open(ProfilingEngine::None);
    { ScopedMonitor next("next"); }
    // Both sessions are in this list. The first holds two begins without ends; next starts at
    // depth 0 with a bare path, which shows that nothing of the first session was left on the
    // stack.
    expectScopes(scopes(), {{"scope_begin", "late", "", "late", 0},  // counted open at its shutdown
                            {"scope_begin", "other", "", "late|other", 1},
                            {"scope_begin", "next", "", "next", 0},
                            {"scope_end", "next", "", "next", 0}});
}

TEST_F(ScopeTest, AForkedChildStartsWithNoScopeOpen) {
    ScopedMonitor outer("outer");
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);  // only reached by a child that hangs
        // The child leaves by _exit, so neither the destructor of outer nor the test framework's
        // own exit work runs in it; its answer travels in the exit status.
        _exit(getThreadScopeStack().empty() ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by its alarm did not exit normally, so a hang fails here too, as does a stack
    // that was not empty.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(getThreadScopeStack(), std::vector<std::string>{"outer"});  // the parent's is as it was
}

TEST_F(ScopeTest, AScopeEndedInAForkedChildRecordsNoEndThereButSaysSo) {
    VEXOL_SKIP_FORK_WITH_THREADS_UNDER_ASAN();  // the session's threads allocate beside the fork
    auto outer = std::make_unique<ScopedMonitor>("outer");
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);  // only reached by a child that hangs
        InitOptions o;
        // The child logs to files of its own, so the parent can read what the child recorded apart
        // from its own session.
        o.log_path = dir_.file("child.log");
        o.profiling_engine = ProfilingEngine::None;
        const bool opened = init(o);
        // Ended after the child's init, so that a session is open that could have taken the
        // record; the shutdown that follows comes before the parent reads the files.
        outer.reset();  // the parent's scope, copied by the fork
        shutdown();
        _exit(opened ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(test::ofType(test::readLines(dir_.file("child.scope.log")), "scope_end").empty());
    const auto diags = test::ofType(test::readLines(dir_.file("child.system.log")), "diagnostic");
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(str(diags[0], "detail"), "scope \"outer\" began in the parent process; its end is not recorded");
    outer.reset();  // the parent's own end is recorded in its session
    expectScopes(scopes(), {{"scope_begin", "outer", "", "outer", 0}, {"scope_end", "outer", "", "outer", 0}});
}

TEST_F(ScopeTest, TagsAndConstructorForms) {
    { ScopedMonitor a("a", "literal"); }
    { ScopedMonitor b("b", std::string("str")); }
    { ScopedMonitor c("c", true); }
    { ScopedMonitor d("d", std::string("both"), false); }
    // Begin and end both carry the tag, so each value appears twice: four scopes give eight lines.
    // The form with only a bool leaves the tag empty.
    const char* want[] = {"literal", "literal", "str", "str", "", "", "both", "both"};
    auto lines = scopes();
    ASSERT_EQ(lines.size(), 8u);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].tag, want[i]) << i;

    auto rawLines = raw("scope");
    ASSERT_TRUE(test::isValidJsonObject(rawLines[1]));
    EXPECT_EQ(num(rawLines[1], "pid"), detail::GetPid());
    EXPECT_EQ(str(rawLines[1], "app"), "vexol");
    EXPECT_EQ(str(rawLines[1], "session_id"), runtime()->session_id);
    EXPECT_EQ(*test::jsonRawValue(rawLines[1], "devices"), "[]");
    EXPECT_TRUE(test::has(rawLines[1], "host"));
}

TEST_F(ScopeTest, SystemMarkersWriteOneRecordEach) {
    systemStart("phase");
    systemStop("phase");
    // Dropping the options record leaves init at 0, start at 1 and stop at 2.
    auto lines = test::withoutType(raw("system"), "session_options");
    ASSERT_EQ(lines.size(), 3u);  // init, start, stop
    EXPECT_EQ(str(lines[1], "type"), "system_start");
    EXPECT_EQ(str(lines[1], "name"), "phase");
    EXPECT_EQ(str(lines[2], "type"), "system_stop");
    EXPECT_EQ(str(lines[2], "name"), "phase");
    EXPECT_EQ(str(lines[2], "session_id"), runtime()->session_id);

    // Without a session, markers and scopes are ignored; raw() then reads the closed session's
    // file, where the name must not turn up.
    shutdown();
    systemStart("ignored");
    systemStop("ignored");
    { ScopedMonitor ignored("ignored"); }
    EXPECT_TRUE(getThreadScopeStack().empty());
    for (const auto& l : raw("system")) EXPECT_NE(str(l, "name"), "ignored");
}

// Stands in for a sample that runs out of memory.
class FailingTelemetry : public ISystemCollector<DeviceSample> {
public:
    std::vector<DeviceSample> sampleAll() override { throw std::bad_alloc(); }
};

TEST_F(ScopeTest, ABeginThatThrowsLeavesNoNameOnTheStack) {
    runtime()->samples.reset();  // records sample the collectors themselves
    runtime()->telemetry_collector = std::make_shared<FailingTelemetry>();
    // The constructor throws, so no destructor will run for this scope: the constructor itself has
    // to take the name off again. The later check also shows that no begin was written for it.
    EXPECT_THROW(ScopedMonitor("lost"), std::bad_alloc);
    runtime()->telemetry_collector.reset();
    EXPECT_TRUE(getThreadScopeStack().empty());
    { ScopedMonitor next("next"); }
    expectScopes(scopes(), {{"scope_begin", "next", "", "next", 0}, {"scope_end", "next", "", "next", 0}});
}

// A backend that records which hooks were called and hands out one perf event.
class RecordingBackend : public IMonitorBackend {
public:
    std::vector<std::string> calls;
    std::optional<PerfMetricEvent> perf;

    void initialize(const MonitorOptions&) override { calls.push_back("initialize"); }
    void shutdown() override { calls.push_back("shutdown"); }
    void start() override { calls.push_back("start"); }
    void stop() override { calls.push_back("stop"); }
    // Both modes answer yes, so when no hook is called the reason is not a backend that declined.
    bool IsMonitoringMode() override { return true; }
    bool IsProfilingMode() override { return true; }
    void OnScopeStart(const char* n) override { calls.push_back(std::string("OnScopeStart:") + n); }
    void OnScopeStop(const char* n) override { calls.push_back(std::string("OnScopeStop:") + n); }
    void OnPerfScopeStart(const char* n) override { calls.push_back(std::string("OnPerfScopeStart:") + n); }
    void OnPerfScopeStop(const char* n) override { calls.push_back(std::string("OnPerfScopeStop:") + n); }
    std::optional<PerfMetricEvent> TakeLastPerfEvent() override {
        calls.push_back("TakeLastPerfEvent");
        // Hands the event out once and leaves nothing behind, so the next scope finds none.
        return std::exchange(perf, std::nullopt);
    }
};

// Puts a recording backend in the monitor for the duration of a test. The
// exchange waits for calls inside the backend; the collector never reads it.
class BackendSwap {
public:
    // The caller gets a borrowed pointer: the monitor owns the recorder, and the pointer is good
    // only while this object lives.
    explicit BackendSwap(RecordingBackend*& out) {
        auto recorder = std::make_unique<RecordingBackend>();
        out = recorder.get();
        saved_ = detail::ExchangeBackend(std::move(recorder));
    }
    // Puts the former backend back and drops the recorder. It runs at the end of the test body,
    // before TearDown, so the shutdown there meets the session's own backend.
    ~BackendSwap() { detail::ExchangeBackend(std::move(saved_)); }

private:
    std::unique_ptr<IMonitorBackend> saved_;
};

TEST_F(ScopeTest, ProfilingEngineNoneCallsNoBackendHook) {
    RecordingBackend* backend = nullptr;
    BackendSwap swap(backend);
    { ScopedMonitor a("a"); }
    EXPECT_TRUE(backend->calls.empty());
    for (const auto& l : raw("scope")) EXPECT_NE(str(l, "type"), "perf_metric_event");
}

TEST_F(ScopeTest, ProfilingScopesDriveTheBackendAndWriteItsPerfEvent) {
    // SetUp opened a session without a profiling engine, so that one is closed first.
    shutdown();
    open(ProfilingEngine::PcSampling, /*debug=*/true);
    RecordingBackend* backend = nullptr;
    // Swapped in after init, so the call list starts empty and holds just what scopes cause.
    BackendSwap swap(backend);
    PerfMetricEvent perf;
    // The process id, name and app set here must be replaced by the scope's own values on the way
    // to the log, while device_id and user_scope must come through unchanged.
    perf.pid = 1;
    perf.name = "wrong";
    perf.app = "wrong";
    perf.device_id = 3;
    perf.sm_throughput_pct = 12.5;
    perf.user_scope = "kept";
    backend->perf = perf;

    ::testing::internal::CaptureStdout();
    int64_t start = 0;
    {
        ScopedMonitor s("step");
        // Read while the scope lives, to compare with the start time in the perf record.
        start = s.start_ns;
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[VEXOL] Log Perf Metric Event\n"), std::string::npos) << out;
    // The order matters: the event is taken after both stop hooks, and the perf record follows the
    // scope's end in the log.
    EXPECT_EQ(backend->calls,
              (std::vector<std::string>{"OnScopeStart:step", "OnPerfScopeStart:step", "OnScopeStop:step",
                                        "OnPerfScopeStop:step", "TakeLastPerfEvent"}));

    auto lines = raw("scope");
    ASSERT_EQ(lines.size(), 4u);  // init, begin, end, perf
    EXPECT_EQ(str(lines[2], "type"), "scope_end");
    const auto& p = lines[3];
    ASSERT_TRUE(test::isValidJsonObject(p)) << p;
    EXPECT_EQ(str(p, "type"), "perf_metric_event");
    EXPECT_EQ(num(p, "pid"), detail::GetPid());
    EXPECT_EQ(str(p, "app"), "vexol");
    EXPECT_EQ(str(p, "name"), "step");
    EXPECT_EQ(str(p, "session_id"), runtime()->session_id);
    EXPECT_EQ(num(p, "start_ns"), start);
    EXPECT_GE(num(p, "end_ns"), start);
    EXPECT_EQ(num(p, "device_id"), 3);
    EXPECT_EQ(str(p, "user_scope"), "kept");

    // No event on the next scope: nothing more is written.
    { ScopedMonitor s("again"); }
    // The four lines from before plus one begin and one end; a perf event handed out twice would
    // make seven.
    EXPECT_EQ(raw("scope").size(), 6u);
}

}  // namespace
}  // namespace vexol
