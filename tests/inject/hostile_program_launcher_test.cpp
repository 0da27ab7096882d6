// vexol-run with a program that does to its own process what daemons,
// subprocess launchers and batch jobs do: closes every descriptor it did not
// open, changes directory, runs under a file-size limit. None of it may end
// the session early, move its files, lose records silently or end the
// program. Also the log locations vexol-run refuses or names for it.
// `vexol-sim -- vexol-run OPTIONS -- hostile_probe SCENARIO ARGS`.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "inject_test_util.h"

namespace vexol::test {
namespace {

namespace fs = std::filesystem;

#ifndef VEXOL_HOSTILE_PROBE_PATH
#define VEXOL_SIM_PATH ""
#define VEXOL_HOSTILE_PROBE_PATH ""
#endif

class HostileProgramLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(VEXOL_HOSTILE_PROBE_PATH).empty())
            GTEST_SKIP() << "built without nvcc or the simulated CUDA stack";
    }

    // cd DIR && vexol-sim -- vexol-run OPTIONS -- hostile_probe ARGS
    static std::vector<std::string> command(const std::string& cwd, std::vector<std::string> options,
                                            std::vector<std::string> probeArgs) {
        std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd, VEXOL_SIM_PATH, "--",
                                      VEXOL_RUN_PATH};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.push_back(VEXOL_HOSTILE_PROBE_PATH);
        argv.insert(argv.end(), probeArgs.begin(), probeArgs.end());
        return argv;
    }

    // The only file set in dir, which is complete.
    static std::string onlyCompleteFileSet(const fs::path& dir) {
        const auto sets = fileSets(dir);
        EXPECT_EQ(sets.size(), 1u) << dir;
        if (sets.size() != 1) return {};
        EXPECT_TRUE(completeFileSet(*sets.begin()));
        return *sets.begin();
    }

    TempDir dir_;
};

TEST_F(HostileProgramLauncherTest, ClosingEveryDescriptorAndChangingDirectoryLoseNoKernel) {
    struct Case {
        const char* label;
        std::vector<std::string> probeArgs;
        size_t kernels;
    };
    const Case cases[] = {
        {"closefrom(3) after CUDA started", {"close-descriptors", "2000"}, 2000},
        {"a daemon's chdir and closefrom(3), with a relative log path", {"daemonize", "../elsewhere", "1000"}, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        fs::create_directories(dir.path() / "start");
        fs::create_directories(dir.path() / "elsewhere");
        ChildProcess child(command((dir.path() / "start").string(), {"--log", "run.%p", "--engine", "none"},
                                   c.probeArgs),
                           {});
        ASSERT_EQ(child.wait(), 0);
        const std::string prefix = onlyCompleteFileSet(dir.path() / "start");
        ASSERT_FALSE(prefix.empty());
        EXPECT_EQ(ofType(readLines(prefix + ".device.log"), "kernel_event").size(), c.kernels);
        EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
        for (const auto& line : ofType(readLines(prefix + ".system.log"), "diagnostic"))
            ADD_FAILURE() << "nothing was lost, yet: " << line;
    }
}

// The lines a channel's bytes_unwritten diagnostics count as lost.
uint64_t linesCountedLost(const std::string& systemLog, const std::string& channel) {
    uint64_t lost = 0;
    const std::regex counted("^" + channel + " channel: ([0-9]+) lines could not be written");
    for (const auto& line : ofType(readLines(systemLog), "diagnostic")) {
        std::smatch m;
        const std::string detail = str(line, "detail");
        if (str(line, "kind") == "bytes_unwritten" && std::regex_search(detail, m, counted))
            lost += std::stoull(m[1]);
    }
    return lost;
}

// ulimit -f: the device file reaches the limit, the program exits as it
// would alone, and every device line is in the file, whole, or counted.
TEST_F(HostileProgramLauncherTest, AFileSizeLimitNeitherEndsTheProgramNorLosesLinesSilently) {
    constexpr int kKernels = 3000;  // some 5 MB of device lines
    ChildProcess child(command(dir_.path().string(), {"--log", "run", "--engine", "none"},
                               {"file-size-limit", std::to_string(200 * 1024), std::to_string(kKernels)}),
                       {});
    EXPECT_EQ(child.readLine(), "SIGXFSZ unblocked");
    ASSERT_EQ(child.wait(), 0);
    std::ifstream in(dir_.file("run.device.log"), std::ios::binary);
    const std::string device((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(device.back(), '\n') << "no half line";
    const auto lines = readLines(dir_.file("run.device.log"));
    for (const auto& line : lines) ASSERT_FALSE(str(line, "type").empty()) << line;
    EXPECT_EQ(str(lines.front(), "type"), "init");
    const size_t kernels = ofType(lines, "kernel_event").size();
    EXPECT_LT(kernels, size_t(kKernels));
    // The kernels, the probe's two cudaDeviceSynchronize calls (api_event
    // records) and the shutdown record: written, or counted if they did not fit.
    constexpr size_t kSyncCalls = 2;
    EXPECT_EQ(kernels + ofType(lines, "api_event").size() + linesCountedLost(dir_.file("run.system.log"), "device"),
              size_t(kKernels) + kSyncCalls + 1);
    EXPECT_EQ(str(readLines(dir_.file("run.system.log")).back(), "type"), "shutdown");
}

TEST_F(HostileProgramLauncherTest, ADirectoryOrNamedPipeAtAChannelsFileNameIsRefusedBeforeTheProgramStarts) {
    struct Case {
        const char* label;
        void (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"directory", [](const std::string& p) { fs::create_directories(p); }},
        {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        c.make(dir.file("run.device.log"));
        ChildProcess child(command(dir.path().string(), {"--log", dir.file("run"), "--engine", "none"},
                                   {"touch", dir.file("ran")}),
                           {});
        EXPECT_EQ(child.wait(), 2);
        EXPECT_FALSE(fs::exists(dir.file("ran")));
        EXPECT_FALSE(fs::exists(dir.file("run.scope.log")));
    }
}

// A --log that names a directory gets the program's own file names in it,
// never hidden ".device.log" files that no reader looks for.
TEST_F(HostileProgramLauncherTest, ALogDirectoryGetsFilesNamedAfterTheProgram) {
    for (const std::string log : {"logs/", "logs/.", "."}) {
        SCOPED_TRACE(log);
        TempDir dir;
        fs::create_directories(dir.path() / "logs");
        ChildProcess child(command(dir.path().string(), {"--log", log, "--engine", "none"},
                                   {"close-descriptors", "10"}),
                           {});
        ASSERT_EQ(child.wait(), 0);
        const fs::path where = log == "." ? dir.path() : dir.path() / "logs";
        const std::string prefix = onlyCompleteFileSet(where);
        EXPECT_TRUE(fs::path(prefix).filename().string().starts_with("vexol-hostile_probe.")) << prefix;
        for (const auto& entry : fs::directory_iterator(where))
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

}  // namespace
}  // namespace vexol::test
