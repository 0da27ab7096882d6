#pragma once
// Stand-ins for the session tests: CUDA events that always exist and a
// backend that does nothing. Kept apart from session_test_util.h, whose users
// would otherwise see vexol::testing next to ::testing.

#include <atomic>
#include <cstdint>

#include "core/monitor_types.h"
#include "support/fake_platform.h"

namespace vexol::test {

// CUDA events as numbered handles that are always complete, 1 ms apart;
// destructions are counted. Tests override what they need.
class NumberedEvents : public vexol::testing::FakePlatform {
public:
    std::atomic<uintptr_t> next{1};
    std::atomic<int> destroyed{0};

    cudaError_t eventCreate(cudaEvent_t* e) override {
        *e = reinterpret_cast<cudaEvent_t>(next.fetch_add(1));
        return cudaSuccess;
    }
    cudaError_t eventRecord(cudaEvent_t, cudaStream_t) override { return cudaSuccess; }
    cudaError_t eventQuery(cudaEvent_t) override { return cudaSuccess; }
    cudaError_t eventElapsedTime(float* ms, cudaEvent_t, cudaEvent_t) override {
        *ms = 1.0f;
        return cudaSuccess;
    }
    cudaError_t eventDestroy(cudaEvent_t) override {
        destroyed.fetch_add(1);
        return cudaSuccess;
    }
};

// A backend that does nothing; tests override the hooks they watch.
class QuietBackend : public vexol::IMonitorBackend {
public:
    void initialize(const vexol::MonitorOptions&) override {}
    void shutdown() override {}
    void start() override {}
    void stop() override {}
    bool IsMonitoringMode() override { return true; }
    bool IsProfilingMode() override { return true; }
    void OnScopeStart(const char*) override {}
    void OnScopeStop(const char*) override {}
    void OnPerfScopeStart(const char*) override {}
    void OnPerfScopeStop(const char*) override {}
};

}  // namespace vexol::test
