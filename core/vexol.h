#pragma once
// The session API: options, init/shutdown, scopes and system markers.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/monitor_types.h"

namespace vexol {

struct InitOptions {
    std::string app_name = "vexol";
    std::string log_path;
    int32_t system_sample_rate_ms = 0;
    int32_t kernel_sample_rate_ms = 0;
    BackendKind backend = BackendKind::Auto;
    bool sampling_auto_start = false;
    bool enable_kernel_details = false;
    bool enable_debug_output = false;
    bool enable_stack_trace = true;
    ProfilingEngine profiling_engine = ProfilingEngine::PcSampling;
    // Launch calls also become api_event records (synchronising and
    // allocating calls always do). Off: a launch-heavy log would double.
    bool record_launch_api_events = false;
};

// The options of the last init call.
extern InitOptions g_opts;

struct Runtime;  // core/runtime.h

namespace detail {
struct OpenScope;  // core/open_scopes.h
}

bool init(const InitOptions& options);
void shutdown();
Runtime* runtime();
void set_runtime(std::unique_ptr<Runtime> rt);

// A named region of one thread's execution: scope_begin at construction,
// scope_end at destruction.
class ScopedMonitor {
public:
    explicit ScopedMonitor(std::string name);
    ScopedMonitor(std::string name, std::string tag);
    // A string literal tag would otherwise pick the bool overload and be lost.
    ScopedMonitor(std::string name, const char* tag);
    ScopedMonitor(std::string name, bool);
    ScopedMonitor(std::string name, std::string tag, bool);
    ~ScopedMonitor();
    ScopedMonitor(const ScopedMonitor&) = delete;
    ScopedMonitor& operator=(const ScopedMonitor&) = delete;

    std::string name;
    std::string tag;
    int32_t pid = 0;
    int64_t start_ns = 0;

private:
    void endScope();
    void endInSession_(const Runtime& rt);
    // Which entry of the thread's scope stack is this scope's (0: none): a
    // scope closed while others opened after it are still open leaves the
    // stack as its own entry, not the innermost one.
    uint64_t stack_token_ = 0;
    // Where its begin went (null: no begin was recorded), so its end goes
    // only there and a session closing before it can count it.
    detail::OpenScope* open_ = nullptr;
};

void systemStart(std::string name);
void systemStop(std::string name);
std::vector<std::string>& getThreadScopeStack();

}  // namespace vexol
