// vexol-run with the probe, an nvcc-built CUDA program without vexol code,
// on the simulated CUDA stack: `vexol-sim -- vexol-run OPTIONS -- probe`.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "inject_test_util.h"

namespace vexol::test {
namespace {

#ifndef VEXOL_PROBE_PATH
// Without a built probe the two paths still need definitions for this file to compile. SetUp then
// skips the tests before a path is used.
#define VEXOL_SIM_PATH ""
#define VEXOL_PROBE_PATH ""
#endif

// gtest builds a new fixture for each test, so dir_ starts empty and a test can count the file
// sets in it. Tests that run the program several times in a loop make a TempDir for each round,
// for the same reason.
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(VEXOL_PROBE_PATH).empty()) GTEST_SKIP() << "built without nvcc or the simulated CUDA stack";
    }

    // vexol-sim -- vexol-run OPTIONS -- inject_probe ARGS
    std::vector<std::string> command(std::vector<std::string> options, std::vector<std::string> probeArgs) {
        // ChildProcess uses execv, which does not search PATH, so the first element is a full
        // path. The first "--" ends the simulator's options and the second ends vexol-run's.
        std::vector<std::string> argv{VEXOL_SIM_PATH, "--", VEXOL_RUN_PATH};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.push_back(VEXOL_PROBE_PATH);
        argv.insert(argv.end(), probeArgs.begin(), probeArgs.end());
        return argv;
    }
    // "%p" becomes the pid of the process that writes, so processes of one tree do not share
    // files.
    std::vector<std::string> logOption() { return {"--log", dir_.file("run.%p"), "--engine", "none"}; }

    // Returns the status as a shell would, 128 + N for signal N. Tests that read the probe's
    // output or signal it while it runs need the ChildProcess itself and do not use this.
    int run(std::vector<std::string> options, std::vector<std::string> probeArgs,
            std::vector<std::pair<std::string, std::string>> env = {}) {
        ChildProcess child(command(std::move(options), std::move(probeArgs)), env);
        return child.wait();
    }

    TempDir dir_;
};

TEST_F(LauncherTest, NvtxRangesOnTwoThreadsAndInADomainLabelTheKernels) {
    ASSERT_EQ(run(logOption(), {"nvtx"}), 0);
    const auto sets = fileSets(dir_.path());
    ASSERT_EQ(sets.size(), 1u);
    const std::string prefix = *sets.begin();
    EXPECT_TRUE(completeFileSet(prefix));

    // A kernel's path is the ranges open on its own thread, outermost first, with the kernel name
    // last. The worker's path therefore does not begin with "outer", though that range belongs to
    // the same program. A multiset leaves the order between the threads open.
    EXPECT_EQ(kernelScopes(prefix + ".device.log"),
              (std::multiset<std::string>{"outer|probe_outer", "outer|inner|probe_inner",
                                          "worker|in_domain|probe_worker"}));
    const auto scopes = readLines(prefix + ".scope.log");
    bool sawDomainRange = false, sawCrossing = false;
    for (const auto& line : ofType(scopes, "scope_begin")) {
        // The domain's name goes into the tag and stays out of the path. A range in the default
        // domain, such as "outer", has an empty tag.
        if (str(line, "name") == "in_domain") {
            sawDomainRange = true;
            EXPECT_EQ(str(line, "tag"), "probe_domain");
            EXPECT_EQ(str(line, "user_scope"), "worker|in_domain");
        }
        if (str(line, "name") == "outer") EXPECT_EQ(str(line, "tag"), "");
    }
    // Started on the main thread, ended on the worker: a pair of its own.
    for (const auto& line : scopes) {
        // Both the begin and the end record pass through here. The range belongs to neither
        // thread's stack, so its path is its bare name at depth 0.
        if (str(line, "name") != "crossing") continue;
        sawCrossing = true;
        EXPECT_EQ(str(line, "user_scope"), "crossing") << line;
        EXPECT_EQ(num(line, "scope_depth"), 0) << line;
    }
    // The checks above sit inside loops and would pass if the ranges were missing from the log,
    // hence the two flags.
    EXPECT_TRUE(sawDomainRange);
    EXPECT_TRUE(sawCrossing);
    EXPECT_EQ(ofType(scopes, "scope_begin").size(), ofType(scopes, "scope_end").size());
}

TEST_F(LauncherTest, RangesOpenedBeforeCudaStartedHoldItsKernels) {
    ASSERT_EQ(run(logOption(), {"late-cuda"}), 0);
    const auto sets = fileSets(dir_.path());
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(completeFileSet(*sets.begin()));
    EXPECT_EQ(kernelScopes(*sets.begin() + ".device.log"), (std::multiset<std::string>{"main|probe_main"}));
    const auto scopes = readLines(*sets.begin() + ".scope.log");
    // One pair exactly: the range that was already open must not be written again when the session
    // takes it over.
    EXPECT_EQ(ofType(scopes, "scope_begin").size(), 1u);
    EXPECT_EQ(ofType(scopes, "scope_end").size(), 1u);
}

// Ranges that end before the session opens (at the first context, or at
// exit for a program that never uses CUDA) are written into it with their
// own times and paths; a range still open at exit is counted.
TEST_F(LauncherTest, RangesEndedBeforeTheSessionOpenedAreInIt) {
    // An empty kernels set also marks the scenario that never uses CUDA, and the number of
    // expected ranges below is derived from it.
    struct Case {
        const char* scenario;
        std::multiset<std::string> kernels;
        bool openAtExit;
    } cases[] = {{"early-ranges", {"main|probe_main"}, false}, {"nvtx-only", {}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        TempDir dir;
        ASSERT_EQ(run({"--log", dir.file("run.%p"), "--engine", "none"}, {c.scenario}), 0);
        const auto sets = fileSets(dir.path());
        ASSERT_EQ(sets.size(), 1u);
        const std::string prefix = *sets.begin();
        EXPECT_TRUE(completeFileSet(prefix));
        EXPECT_EQ(kernelScopes(prefix + ".device.log"), c.kernels);
        const auto scopes = readLines(prefix + ".scope.log");
        // The first line is the init record, so this is the time the session opened.
        const int64_t opened = num(scopes.front(), "ts_ns");
        std::map<std::string, std::string> paths;  // name -> path, tag
        for (const auto& line : ofType(scopes, "scope_end")) {
            paths[str(line, "name")] = str(line, "user_scope") + "," + str(line, "tag");
        }
        // Looking up a missing name yields an empty string, which differs from the text expected
        // here, so a lost range fails these lines.
        EXPECT_EQ(paths["loading"], "loading,");
        EXPECT_EQ(paths["setup"], "setup,");
        EXPECT_EQ(paths["parse"], "setup|parse,");
        EXPECT_EQ(paths["plan"], "setup|plan,setup_domain");
        // Their own times, from before the session opened.
        for (const auto& line : scopes) {
            // Checks the begin and the end record alike: neither may be stamped with the time at
            // which it was written into the session.
            if (str(line, "name") == "parse") EXPECT_LT(num(line, "ts_ns"), opened) << line;
        }
        // The four above, and the early-ranges scenario's "main" around its kernel.
        const size_t ranges = c.kernels.empty() ? 4u : 5u;
        // nvtx-only leaves a range open at exit, yet four pairs are expected: the open range is
        // reported by the diagnostic below and gets no pair.
        EXPECT_EQ(ofType(scopes, "scope_end").size(), ranges);
        EXPECT_EQ(ofType(scopes, "scope_begin").size(), ranges);
        bool counted = false;
        for (const auto& line : ofType(readLines(prefix + ".system.log"), "diagnostic")) {
            if (str(line, "kind") == "nvtx_ranges_not_ended") {
                counted = true;
                EXPECT_EQ(num(line, "count"), 1) << line;
            }
        }
        // Compared in both directions, so early-ranges must not have the diagnostic at all.
        EXPECT_EQ(counted, c.openAtExit);
    }
}

TEST_F(LauncherTest, DefaultsNameTheProgram) {
    // No --log: vexol-<program>.<pid> in the working directory.
    std::vector<std::string> argv{VEXOL_SIM_PATH, "--", VEXOL_RUN_PATH, "--engine", "none", "--", VEXOL_PROBE_PATH,
                                  "return"};
    const auto cwd = std::filesystem::current_path();
    // The child inherits the working directory when it is forked, so the change comes before
    // ChildProcess is built. It is undone before the first ASSERT, which would otherwise return
    // early and leave later tests in a deleted directory.
    std::filesystem::current_path(dir_.path());
    ChildProcess child(argv, {});
    const pid_t pid = child.pid();
    const int status = child.wait();
    std::filesystem::current_path(cwd);
    ASSERT_EQ(status, 0);
    const auto sets = fileSets(dir_.path());
    ASSERT_EQ(sets.size(), 1u);
    const std::string prefix = *sets.begin();
    // rfind with position 0 matches at the start only, which makes this a prefix test.
    EXPECT_EQ(std::filesystem::path(prefix).filename().string().rfind("vexol-inject_probe.", 0), 0u) << prefix;
    // The text after the last dot is the pid: "vexol-inject_probe.4242" gives "4242". The process
    // forked here is the head of the launcher chain, and the program runs under another pid.
    EXPECT_NE(std::to_string(pid), prefix.substr(prefix.rfind('.') + 1)) << "the program's pid, not the launcher's";
    EXPECT_TRUE(completeFileSet(prefix));
    EXPECT_EQ(str(readLines(prefix + ".device.log").front(), "app"), "inject_probe");
}

TEST_F(LauncherTest, AProgramThatExecsAChildGetsOneFileSetPerProcess) {
    ASSERT_EQ(run(logOption(), {"exec-child"}), 0);
    const auto sets = fileSets(dir_.path());
    ASSERT_EQ(sets.size(), 2u);
    std::set<int64_t> pids;
    for (const auto& prefix : sets) {
        EXPECT_TRUE(completeFileSet(prefix));
        const auto device = readLines(prefix + ".device.log");
        pids.insert(num(device.front(), "pid"));
        // The pid in the init record must be the one in the file name, so each process wrote the
        // set that bears its number.
        EXPECT_EQ(std::to_string(num(device.front(), "pid")), prefix.substr(prefix.rfind('.') + 1));
    }
    // A set drops duplicates, so two entries mean two different processes.
    EXPECT_EQ(pids.size(), 2u);
}

TEST_F(LauncherTest, ExitFromAnotherThreadClosesTheSession) {
    // 5 is the probe's own exit status, passed on by the launcher; closing the session must not
    // change it.
    ASSERT_EQ(run(logOption(), {"exit-thread"}), 5);
    const auto sets = fileSets(dir_.path());
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(completeFileSet(*sets.begin()));
    EXPECT_EQ(kernelScopes(*sets.begin() + ".device.log").size(), 2u);
}

TEST_F(LauncherTest, TerminationSignalsThroughTheLauncherLeaveACompleteLog) {
    // SIGQUIT's default action dumps core: none is wanted here.
    const rlimit noCore{0, 0};
    // Resource limits are inherited through fork and exec, so setting it here covers the launcher
    // and the probe. The hard limit is lowered as well, so an unprivileged test process keeps it
    // for the rest of its run.
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        ChildProcess child(command({"--log", dir.file("sig.%p"), "--engine", "none"}, {"wait-signal"}), {});
        // Waiting for this line keeps the signal from arriving while the program is still
        // starting, before there is a session to close.
        ASSERT_EQ(child.readLine(), "ready");
        ::kill(child.pid(), sig);
        // For SIGTERM, number 15, this is 143. The helper gives the same value whether the
        // launcher is killed by the signal or exits with that status.
        EXPECT_EQ(child.wait(), 128 + sig);
        const auto sets = fileSets(dir.path());
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_TRUE(completeFileSet(*sets.begin()));
        EXPECT_EQ(kernelScopes(*sets.begin() + ".device.log").size(), 2u);
    }
}

// _exit runs no exit handlers; the program's own call to it still closes
// the session (a forked child's does not: it has none).
TEST_F(LauncherTest, AProgramThatCallsQuickExitGetsACompleteLog) {
    struct Case {
        const char* scenario;
        int status;
        size_t kernels;
    };
    // The second scenario has no kernels, but its file set must still be complete: a session is
    // written even if CUDA was never used.
    for (const Case& c : {Case{"quick-exit", 3, 2}, Case{"quick-exit-no-cuda", 4, 0}}) {
        SCOPED_TRACE(c.scenario);
        TempDir dir;
        ASSERT_EQ(run({"--log", dir.file("q.%p"), "--engine", "none"}, {c.scenario}), c.status);
        const auto sets = fileSets(dir.path());
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_TRUE(completeFileSet(*sets.begin()));
        EXPECT_EQ(kernelScopes(*sets.begin() + ".device.log").size(), c.kernels);
    }
}

TEST_F(LauncherTest, AHandlerTheProgramInstalledDecidesAndTheSessionGoesOn) {
    ChildProcess child(command(logOption(), {"own-handler"}), {});
    ASSERT_EQ(child.readLine(), "ready");
    ::kill(child.pid(), SIGTERM);
    // The status is 0 and not 143, so the program's handler decided the outcome and the signal's
    // default action did not run.
    EXPECT_EQ(child.wait(), 0);
    const auto sets = fileSets(dir_.path());
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(completeFileSet(*sets.begin()));
    // A record of this kernel shows that the session was still recording after the signal and had
    // not been closed by it.
    EXPECT_EQ(kernelScopes(*sets.begin() + ".device.log").count("global|probe_after_signal"), 1u);
}

TEST_F(LauncherTest, AProgramThatNeverUsesCudaGetsASessionWithoutGpuRecords) {
    ASSERT_EQ(run(logOption(), {"touch", dir_.file("touched")}), 0);
    const auto sets = fileSets(dir_.path());
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(completeFileSet(*sets.begin()));
    // These are the init and shutdown records, with nothing between them.
    EXPECT_EQ(readLines(*sets.begin() + ".device.log").size(), 2u);
}

TEST_F(LauncherTest, OnlyTheProgramItselfIsPreloaded) {
    const std::string preload = dir_.file("preload.txt");
    // The shell writes the LD_PRELOAD it would pass on to its children. The variable is unset for
    // the launcher first, so an inherited value cannot end up in the file. An empty variable
    // leaves an empty file, which reads as no lines.
    ChildProcess child({VEXOL_RUN_PATH, "--log", dir_.file("p.%p"), "--", "/bin/sh", "-c",
                        "printf '%s' \"$LD_PRELOAD\" > " + preload},
                       {{"LD_PRELOAD", ""}});
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(readLines(preload), std::vector<std::string>{}) << "the shell saw our helper in LD_PRELOAD";
}

TEST_F(LauncherTest, RankVariableNamesTheFileSet) {
    // The template has no "%p", so the prefix is known in advance and can be compared whole:
    // RANK=3 gives "train.3".
    ASSERT_EQ(run({"--log", dir_.file("train.%q{RANK}"), "--engine", "none"}, {"return"}, {{"RANK", "3"}}), 0);
    EXPECT_EQ(fileSets(dir_.path()), (std::set<std::string>{dir_.file("train.3")}));
    EXPECT_TRUE(completeFileSet(dir_.file("train.3")));
}

TEST_F(LauncherTest, BadOptionsExitTwoWithoutStartingTheProgram) {
    const std::string marker = dir_.file("started");
    // Each entry is a complete option list with one fault, run on its own so that no fault hides
    // another.
    const std::vector<std::vector<std::string>> bad = {
        {"--engine", "turbo"},
        {"--kernel-sample-rate-ms", "-1"},
        {"--log", dir_.file("x.%z")},
        {"--log", dir_.file("x.%q{RANK}")},  // RANK climbs out (set below)
        {"--log", "/proc/nope/x"},                  // cannot be written
        {"--log", dir_.file(std::string(240, 'n'))},  // names past the system's limit
        {"--no-such-option"},
    };
    for (const auto& options : bad) {
        SCOPED_TRACE(options.front());
        std::vector<std::string> argv{VEXOL_RUN_PATH};
        argv.insert(argv.end(), options.begin(), options.end());
        // The probe would create the marker if it ran, so a missing file shows that the launcher
        // stopped first.
        argv.insert(argv.end(), {"--", VEXOL_PROBE_PATH, "touch", marker});
        // The slashes in RANK make the launcher refuse the template, although expandLogTemplate by
        // itself would turn them into '_'. The other entries do not use the variable.
        ChildProcess child(argv, {{"RANK", "../../etc"}});
        EXPECT_EQ(child.wait(), 2);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    // Valid options with nothing after "--" get the same status as a bad option.
    ChildProcess noProgram({VEXOL_RUN_PATH, "--details", "--"}, {});
    EXPECT_EQ(noProgram.wait(), 2);
}

// What the simulated stack saw in one process (VEXOL_SIM_REPORT_DIR).
struct SimReport {
    bool cudaInitialised = false;
    // "0" stands for a single context on CUDA device 0, so comparing the whole string checks both
    // the number of contexts and their devices.
    std::string contexts;  // devices, in creation order
    int toolContexts = 0;
};

// Each process has its own "sim.<pid>" file of key=value lines, so the caller needs the program's
// pid and not the launcher's. Unknown keys are ignored, and a key that is absent keeps its
// default.
SimReport simReport(const std::string& dir, pid_t pid) {
    SimReport r;
    for (const auto& line : readLines(dir + "/sim." + std::to_string(pid))) {
        const size_t eq = line.find('=');
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "cuda_initialised") r.cudaInitialised = value == "1";
        if (key == "contexts") r.contexts = value;
        if (key == "tool_contexts") r.toolContexts = std::stoi(value);
    }
    return r;
}

TEST_F(LauncherTest, CudaStartedOnASecondThreadInsideRangesCreatesOnlyTheProgramsContext) {
    TempDir reports;
    ASSERT_EQ(run(logOption(), {"thread-cuda"}, {{"VEXOL_SIM_REPORT_DIR", reports.path().string()}}), 0);
    const auto sets = fileSets(dir_.path());
    ASSERT_EQ(sets.size(), 1u);
    const std::string prefix = *sets.begin();
    EXPECT_TRUE(completeFileSet(prefix));
    EXPECT_EQ(kernelScopes(prefix + ".device.log"),
              (std::multiset<std::string>{"worker|probe_worker", "main|probe_main"}));
    // The init record has CUDA's device facts: the session opened with CUDA up.
    EXPECT_NE(jsonRawValue(readLines(prefix + ".device.log").front(), "cuda_static_devices")->find("H100"),
              std::string::npos);
    // The program is not the process forked by the test, so its pid is taken from the init record
    // it wrote.
    const pid_t pid = static_cast<pid_t>(num(readLines(prefix + ".device.log").front(), "pid"));
    const SimReport report = simReport(reports.path().string(), pid);
    EXPECT_TRUE(report.cudaInitialised);
    EXPECT_EQ(report.contexts, "0") << "one context, the program's";
    // The session must use the program's context and create none for itself.
    EXPECT_EQ(report.toolContexts, 0);
}

TEST_F(LauncherTest, VisibleDevicesNameTheTelemetryByCudaIds) {
    TempDir reports;
    std::vector<std::string> argv{VEXOL_SIM_PATH, "--devices", "4", "--", VEXOL_RUN_PATH, "--log", dir_.file("run.%p"),
                                  "--system-sample-rate-ms", "20", "--", VEXOL_PROBE_PATH, "last-device"};
    // CUDA renumbers the visible devices from 0: of the four simulated ones, machine device 2
    // becomes id 0 and device 3 becomes id 1. The probe uses the last one, so id 1 is expected in
    // the kernel record and in the report.
    ChildProcess child(argv, {{"CUDA_VISIBLE_DEVICES", "2,3"}, {"VEXOL_SIM_REPORT_DIR", reports.path().string()}});
    EXPECT_EQ(child.readLine(), "2") << "CUDA shows the program the visible devices only";
    ASSERT_EQ(child.wait(), 0);
    const auto sets = fileSets(dir_.path());
    ASSERT_EQ(sets.size(), 1u);
    const std::string prefix = *sets.begin();
    EXPECT_TRUE(completeFileSet(prefix));
    const auto device = readLines(prefix + ".device.log");
    EXPECT_EQ(kernelScopes(prefix + ".device.log"), (std::multiset<std::string>{"last|probe_main"}));
    const auto kernels = ofType(device, "kernel_event");
    ASSERT_EQ(kernels.size(), 1u);
    EXPECT_EQ(num(kernels[0], "device_id"), 1);
    // CUDA device 1 is the machine's device 3: its UUID ends in 13.
    const std::string statics = *jsonRawValue(device.front(), "cuda_static_devices");
    EXPECT_NE(statics.find("\"id\":1,\"name\":\"NVIDIA H100 80GB HBM3\",\"uuid\":\"GPU-5a1e7c03-9b44-4d1f-8e62-0cd137a95213\""),
              std::string::npos)
        << statics;
    // Telemetry, in whichever records it reached (its first sample is taken
    // off the start-up path): the two visible devices under their CUDA ids,
    // never the others.
    for (const auto& channel : {".system.log", ".scope.log"}) {
      for (const auto& line : readLines(prefix + channel)) {
        const auto raw = jsonRawValue(line, "devices");
        // Records without device telemetry, or with an empty list, say nothing about the naming
        // and are passed over.
        if (!raw || *raw == "[]") continue;
        // The comma closes the number, so a search for id 1 cannot match an id such as 10.
        EXPECT_NE(raw->find("\"id\":0,"), std::string::npos) << line;
        EXPECT_NE(raw->find("\"id\":1,"), std::string::npos) << line;
        EXPECT_EQ(raw->find("\"id\":2,"), std::string::npos) << line;
        EXPECT_NE(raw->find("0cd137a95213"), std::string::npos) << line;
        EXPECT_EQ(raw->find("0cd137a95210"), std::string::npos) << line;
      }
    }
    const SimReport report = simReport(reports.path().string(), static_cast<pid_t>(num(device.front(), "pid")));
    EXPECT_EQ(report.contexts, "1") << "no context on device 0";
    EXPECT_EQ(report.toolContexts, 0);
}

TEST_F(LauncherTest, ARefusedSubscriptionStillGivesTheFileSetAndSaysWhy) {
    // The variable makes the simulated CUPTI act as if "othertool" already held the subscriber
    // slot. That must not change the program's own exit status.
    ChildProcess child(command(logOption(), {"return"}), {{"VEXOL_SIM_CUPTI_SUBSCRIBER", "othertool"}});
    ASSERT_EQ(child.wait(), 0);
    const auto sets = fileSets(dir_.path());
    ASSERT_EQ(sets.size(), 1u);
    const std::string prefix = *sets.begin();
    EXPECT_TRUE(completeFileSet(prefix));
    EXPECT_EQ(readLines(prefix + ".device.log").size(), 2u) << "no GPU records";
    const auto diagnostics = ofType(readLines(prefix + ".system.log"), "diagnostic");
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(str(diagnostics[0], "kind"), "cupti_subscription_refused");
    EXPECT_NE(str(diagnostics[0], "detail").find("othertool"), std::string::npos);
    // Ranges are still scopes.
    EXPECT_EQ(ofType(readLines(prefix + ".scope.log"), "scope_begin").size(), 2u);
}

TEST_F(LauncherTest, AProgramThatNeverUsesCudaIsNotMadeToInitialiseIt) {
    TempDir reports;
    ASSERT_EQ(run(logOption(), {"touch", dir_.file("touched")}, {{"VEXOL_SIM_REPORT_DIR", reports.path().string()}}),
              0);
    // Reads whatever reports are there, since the launcher and the program are separate processes
    // and neither may initialise CUDA.
    for (const auto& entry : std::filesystem::directory_iterator(reports.path())) {
        for (const auto& line : readLines(entry.path().string())) EXPECT_NE(line, "cuda_initialised=1") << entry.path();
    }
}

TEST_F(LauncherTest, AChildAWrapperExecsIsNamedAfterItself) {
    // exec replaces the shell with the probe in the same process, so the name has to come from the
    // program that runs in the end and not from the one vexol-run was given, "/bin/sh".
    const std::string script = std::string("exec ") + VEXOL_PROBE_PATH + " return";
    std::vector<std::string> argv{VEXOL_SIM_PATH, "--", VEXOL_RUN_PATH, "--log", dir_.file("run.%p"), "--",
                                  "/bin/sh", "-c", script};
    ChildProcess child(argv, {});
    ASSERT_EQ(child.wait(), 0);
    const auto sets = fileSets(dir_.path());
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(str(readLines(*sets.begin() + ".device.log").front(), "app"), "inject_probe");

    // --app names every process of the tree.
    TempDir named;
    // The same command with --app: the given name now wins over the program's own, even after the
    // exec.
    ChildProcess given({VEXOL_SIM_PATH, "--", VEXOL_RUN_PATH, "--app", "job", "--log", named.file("run.%p"), "--",
                        "/bin/sh", "-c", script},
                       {});
    ASSERT_EQ(given.wait(), 0);
    const auto namedSets = fileSets(named.path());
    ASSERT_EQ(namedSets.size(), 1u);
    EXPECT_EQ(str(readLines(*namedSets.begin() + ".device.log").front(), "app"), "job");
}

TEST_F(LauncherTest, TheProgramsExitStatusComesBack) {
    EXPECT_EQ(run(logOption(), {"exec-child"}), 0);
    // 127 is the status a shell gives for a command it cannot find, distinct from the 2 used for
    // bad options.
    ChildProcess missing({VEXOL_RUN_PATH, "--", dir_.file("no-such-program")}, {});
    EXPECT_EQ(missing.wait(), 127);
}

}  // namespace
}  // namespace vexol::test
