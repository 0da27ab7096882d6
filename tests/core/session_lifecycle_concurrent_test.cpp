// Threads that each open a session, record a scope and close it, over and
// over, at the same time: every init and shutdown happens whole, one after
// another, so nothing crashes or hangs and every session in every file set
// is complete (its init first, its shutdown last, nothing of another session
// in between).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vexol/vexol.h"
#include "session_fakes.h"
#include "session_test_util.h"

namespace vexol {
namespace {

using test::str;

constexpr int kThreads = 3;
constexpr int kCycles = 100;

TEST(SessionLifecycleConcurrentTest, ConcurrentInitAndShutdownLeaveEverySessionComplete) {
    test::NumberedEvents gpu;
    platform::setPlatform(&gpu);
    test::TempDir dir;

    std::vector<int> opened(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            InitOptions o;
            o.log_path = dir.file("t" + std::to_string(t) + ".log");
            o.profiling_engine = ProfilingEngine::None;
            o.sampling_auto_start = (t % 2) == 0;
            for (int i = 0; i < kCycles; ++i) {
                if (init(o)) ++opened[t];
                { ScopedMonitor scope("cycle"); }
                shutdown();
            }
        });
    }
    for (auto& th : threads) th.join();
    shutdown();
    platform::setPlatform(nullptr);

    int sessions = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(opened[t], kCycles);
        const test::ChannelFiles files(dir.file("t" + std::to_string(t)));
        std::map<std::string, int> initsPerChannel;
        for (const std::string& path : {files.device, files.scope, files.system}) {
            SCOPED_TRACE(path);
            std::string open;  // the session between its init and its shutdown
            int inits = 0;
            for (const std::string& line : test::readLines(path)) {
                const std::string type = str(line, "type");
                const std::string id = str(line, "session_id");
                if (type == "init") {
                    ASSERT_TRUE(open.empty()) << "init inside session " << open << ": " << line;
                    open = id;
                    ++inits;
                    continue;
                }
                ASSERT_FALSE(open.empty()) << "outside any session: " << line;
                ASSERT_EQ(id, open) << line;
                if (type == "shutdown") open.clear();
            }
            EXPECT_TRUE(open.empty()) << "session " << open << " never shut down";
            initsPerChannel[path] = inits;
        }
        EXPECT_EQ(initsPerChannel[files.device], initsPerChannel[files.scope]);
        EXPECT_EQ(initsPerChannel[files.device], initsPerChannel[files.system]);
        sessions += initsPerChannel[files.device];
    }
    EXPECT_EQ(sessions, kThreads * kCycles);
}

}  // namespace
}  // namespace vexol
