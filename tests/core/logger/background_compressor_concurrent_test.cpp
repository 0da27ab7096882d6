#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger/background_compressor.h"

namespace vexol {
namespace {

// An inner compressor that records its calls and holds each one until the
// test opens the gate, so what runs where is decided by the test, not by
// timing.
struct GatedCompressor final : IFileCompressor {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        int open = 0;        // calls allowed to finish
        int started = 0;
        int finished = 0;
        int inFlight = 0;
        int maxInFlight = 0;
        std::vector<std::string> paths;
        std::thread::id lastThread;
    };
    explicit GatedCompressor(std::shared_ptr<State> s) : state(std::move(s)) {}
    bool compress(const std::string& path) override {
        std::unique_lock<std::mutex> lock(state->mutex);
        const int me = state->started++;
        state->paths.push_back(path);
        state->lastThread = std::this_thread::get_id();
        state->maxInFlight = std::max(state->maxInFlight, ++state->inFlight);
        state->cv.notify_all();
        state->cv.wait(lock, [&] { return state->open > me; });
        --state->inFlight;
        ++state->finished;
        return true;
    }
    std::shared_ptr<State> state;
};

void openGate(GatedCompressor::State& s, int calls) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.open = calls;
    s.cv.notify_all();
}

TEST(BackgroundCompressorConcurrentTest, CompressReturnsWhileTheWorkRunsElsewhere) {
    auto state = std::make_shared<GatedCompressor::State>();
    BackgroundCompressor compressor(std::make_unique<GatedCompressor>(state));
    EXPECT_TRUE(compressor.compress("a.1.log"));  // would block forever if run here
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->cv.wait(lock, [&] { return state->started == 1; });
        EXPECT_NE(state->lastThread, std::this_thread::get_id());
        EXPECT_EQ(state->finished, 0);
    }
    openGate(*state, 1);
    compressor.wait();
    std::lock_guard<std::mutex> lock(state->mutex);
    EXPECT_EQ(state->finished, 1);
}

TEST(BackgroundCompressorConcurrentTest, OneAtATimeInOrderAndTheDestructorWaits) {
    auto state = std::make_shared<GatedCompressor::State>();
    {
        BackgroundCompressor compressor(std::make_unique<GatedCompressor>(state));
        openGate(*state, 3);
        compressor.compress("x.1.log");
        compressor.compress("y.1.log");
        compressor.compress("z.1.log");
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    EXPECT_EQ(state->finished, 3);
    EXPECT_EQ(state->maxInFlight, 1);
    EXPECT_EQ(state->paths, (std::vector<std::string>{"x.1.log", "y.1.log", "z.1.log"}));
}

TEST(BackgroundCompressorConcurrentTest, WaitWithNothingPendingAndNoInnerCompressor) {
    BackgroundCompressor none(nullptr);
    none.wait();
    EXPECT_FALSE(none.compress("a.log"));
    none.wait();
}

}  // namespace
}  // namespace vexol
