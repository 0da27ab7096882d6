#pragma once
// A test fixture whose sessions each write to a file set named by the test
// ("p", then "q", ...), on CUDA events that always complete (session_fakes.h).
// The first session, "p", is open when the test starts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime.h"
#include "vexol/vexol.h"
#include "session_fakes.h"
#include "session_test_util.h"

namespace vexol::test {

class NamedSessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setPlatform(&gpu_);
        open("p");
    }
    void TearDown() override {
        shutdown();
        getThreadScopeStack().clear();
        platform::setPlatform(nullptr);
    }

    // Opens a session (closing the current one) writing file set `name`.
    void open(const std::string& name) {
        InitOptions o;
        o.log_path = dir_.file(name);
        o.profiling_engine = ProfilingEngine::None;
        ASSERT_TRUE(init(o));
    }

    std::vector<std::string> lines(const std::string& name, const char* channel) {
        return readLines(dir_.file(name + "." + channel + ".log"));
    }

    NumberedEvents gpu_;
    TempDir dir_;
};

}  // namespace vexol::test
