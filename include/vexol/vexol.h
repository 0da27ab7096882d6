#pragma once
// vexol: in-process GPU monitoring for CUDA applications.
//
//     #include <vexol/vexol.h>
//
//     vexol::InitOptions options;
//     options.app_name = "train";
//     vexol::init(options);
//     {
//         vexol::ScopedMonitor step("step");   // scope_begin ... scope_end
//         vexol::Monitor::PushRange("forward"); // GPU-timed range
//         ...
//         vexol::Monitor::PopRange();
//     }
//     vexol::shutdown();
//
// Link with the CMake target vexol::vexol (add_subdirectory, or
// find_package(vexol CONFIG) after installing).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexol/monitor.h"
#include "vexol/options.h"

namespace vexol {

// The options of the last init call. Sessions act on the copy their own init
// took; this one stays for code that asks what the process was last opened
// with.
extern InitOptions g_opts;

bool init(const InitOptions& options);
void shutdown();

namespace detail {
struct OpenScope;    // session/open_scopes.h
struct ScopeMailbox;  // session/scope_recorder.h

// What a scope's begin leaves for its end (session/scope_recorder.h).
struct ScopeMark {
    // Where its begin went, with the path it was recorded with (null: no
    // begin was recorded), so its end goes only there, with that path, and a
    // session closing before it can count it.
    OpenScope* open = nullptr;
    int32_t depth = 0;
    // Its entry on the scope stack of the thread it began on (0: none), and
    // that thread's mailbox for an end that comes from another thread.
    uint64_t token = 0;
    std::shared_ptr<ScopeMailbox> owner;
};
}  // namespace detail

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
    detail::ScopeMark mark_;
};

// Process-wide phase marks on the system channel; they also start and stop
// the periodic sampler.
void systemStart(std::string name);
void systemStop(std::string name);

// The calling thread's open scopes, outermost first.
std::vector<std::string>& getThreadScopeStack();

}  // namespace vexol
