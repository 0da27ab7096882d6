/*
 * Checks compression on a background thread with a gate in place of sleeps. Each gated call
 * records itself under a shared mutex, wakes the test and blocks; once the gate admits it, the
 * real gzip runs outside the lock. The tests look at files and counters or rotate again while a
 * call is held, then open the gate, and only then wait for the compressor or let it be destroyed,
 * since waiting on a held call would block for ever.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger/background_compressor.h"
#include "core/logger/log_file_rotator.h"
#include "log_test_util.h"

namespace vexol {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// A gzip compressor that records its calls and holds each one until the
// test opens the gate, so what runs where is decided by the test, not by
// timing.
struct GatedCompressor final : IFileCompressor {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        // A running total, not permits that are used up: at 1 the first call passes and the second
        // stays blocked.
        int open = 0;  // calls allowed to finish
        int started = 0;
        int finished = 0;
        int inFlight = 0;
        int maxInFlight = 0;
        std::thread::id lastThread;
    };
    explicit GatedCompressor(std::shared_ptr<State> s) : state(std::move(s)) {}
    bool compressStream(int in, int out) override {
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            // Calls are numbered from 0 in order of arrival, so call 0 passes once open is 1.
            const int me = state->started++;
            state->lastThread = std::this_thread::get_id();
            state->maxInFlight = std::max(state->maxInFlight, ++state->inFlight);
            state->cv.notify_all();
            // Waiting releases the mutex, which lets the test read the counters and open the gate
            // meanwhile.
            state->cv.wait(lock, [&] { return state->open > me; });
        }
        const bool ok = gzip.compressStream(in, out);
        std::lock_guard<std::mutex> lock(state->mutex);
        --state->inFlight;
        ++state->finished;
        return ok;
    }
    void waitStarted(int n) {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->cv.wait(lock, [&] { return state->started >= n; });
    }
    GzipFileCompressor gzip;
    std::shared_ptr<State> state;
};

void openGate(GatedCompressor::State& s, int calls) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.open = calls;
    s.cv.notify_all();
}

TEST(BackgroundCompressorConcurrentTest, CompressReturnsWhileTheWorkRunsElsewhere) {
    TempDir dir;
    const std::string path = dir.file("a.1.log");
    test::writeFile(path, "line\n");
    auto state = std::make_shared<GatedCompressor::State>();
    auto inner = std::make_unique<GatedCompressor>(state);
    // Taken before the move; stays valid as long as the compressor keeps the object it now owns.
    GatedCompressor* gated = inner.get();
    BackgroundCompressor compressor(std::move(inner));
    EXPECT_TRUE(compressor.compress(path));  // would block for ever if run here
    gated->waitStarted(1);
    {
        // Scoped, because openGate locks the same mutex further down and would deadlock on this
        // thread.
        std::lock_guard<std::mutex> lock(state->mutex);
        EXPECT_NE(state->lastThread, std::this_thread::get_id());
    }
    // Until it is complete, no archive stands beside the plain file.
    EXPECT_FALSE(fs::exists(path + ".gz"));
    EXPECT_TRUE(fs::exists(path));
    openGate(*state, 1);
    compressor.wait();
    // The archive alone: neither the plain file nor a hidden name of it.
    EXPECT_EQ(test::snapshotDir(dir.path()), (std::map<std::string, std::string>{{"a.1.log.gz", "line\n"}}));
}

TEST(BackgroundCompressorConcurrentTest, AFullQueueLeavesFilesPlainAndCountsThem) {
    TempDir dir;
    auto state = std::make_shared<GatedCompressor::State>();
    std::vector<std::string> paths;
    {
        BackgroundCompressor compressor(std::make_unique<GatedCompressor>(state));
        for (size_t i = 0; i < BackgroundCompressor::kMaxWaiting + 2; ++i) {
            paths.push_back(dir.file("f" + std::to_string(i) + ".log"));
            test::writeFile(paths.back(), std::to_string(i));
            // The gate is shut, so nothing finishes in this loop: a call already running must
            // still count towards kMaxWaiting, and exactly the last two files are refused.
            EXPECT_EQ(compressor.compress(paths.back()), i < BackgroundCompressor::kMaxWaiting) << i;
        }
        EXPECT_EQ(compressor.takeLeftPlain(), 2u);
        // Taking the count resets it.
        EXPECT_EQ(compressor.takeLeftPlain(), 0u);
        // Must come before the scope ends, or the destructor would wait on held calls.
        openGate(*state, 100);
    }  // the destructor waits
    std::lock_guard<std::mutex> lock(state->mutex);
    EXPECT_EQ(state->finished, static_cast<int>(BackgroundCompressor::kMaxWaiting));
    EXPECT_EQ(state->maxInFlight, 1);
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(fs::exists(paths[i] + ".gz"), i < BackgroundCompressor::kMaxWaiting) << i;
}

TEST(BackgroundCompressorConcurrentTest, ACompressionInFlightFollowsTheRenumbering) {
    TempDir dir;
    auto state = std::make_shared<GatedCompressor::State>();
    auto inner = std::make_unique<GatedCompressor>(state);
    GatedCompressor* gated = inner.get();
    BackgroundCompressor compressor(std::move(inner));
    const LogFileRotator rotator({dir.file("r"), "device", 3, true}, &compressor);

    test::writeFile(rotator.activePath(), "first\n");
    rotator.rotate();  // first -> .1, being compressed (held at the gate)
    // Without this, the later rotations might run before the compression starts, and the in-flight
    // case would go untested.
    gated->waitStarted(1);
    test::writeFile(rotator.activePath(), "second\n");
    rotator.rotate();  // first -> .2 while its compression runs; second -> .1
    test::writeFile(rotator.activePath(), "third\n");
    rotator.rotate();  // first -> .3, second -> .2, third -> .1
    test::writeFile(rotator.activePath(), "fourth\n");
    rotator.rotate();  // first dropped (maxFiles 3) while still in flight
    openGate(*state, 100);
    compressor.wait();
    // The text "first" is absent in every form: an archive finished after the drop must not
    // reappear under its old or new number.
    EXPECT_EQ(test::snapshotDir(dir.path()),
              (std::map<std::string, std::string>{{"r.device.1.log.gz", "fourth\n"},
                                                  {"r.device.2.log.gz", "third\n"},
                                                  {"r.device.3.log.gz", "second\n"}}));
}

TEST(BackgroundCompressorConcurrentTest, WaitWithNothingPendingAndNoInnerCompressor) {
    // With no inner compressor, compress must report false and wait must return, both before and
    // after that refusal.
    BackgroundCompressor none(nullptr);
    none.wait();
    EXPECT_FALSE(none.compress("a.log"));
    none.wait();
}

}  // namespace
}  // namespace vexol
