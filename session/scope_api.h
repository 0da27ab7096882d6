#pragma once
// Scopes that no guard object owns: ranges that begin and end through two
// separate calls, possibly on different threads (annotation APIs such as
// NVTX's start/end ranges). They are written as a scope_begin/scope_end pair
// whose path is their own name alone, and never touch a thread's scope stack.
//
// Below them, the pieces every kind of scope is written with.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/scope_stack.h"

namespace vexol {

struct Runtime;

// Write the scope_begin / scope_end record of such a scope at ts_ns (wall
// clock). Without a session they write nothing and return false.
bool writeDetachedScopeBegin(const std::string& name, const std::string& tag, int32_t pid, int64_t ts_ns);
bool writeDetachedScopeEnd(const std::string& name, const std::string& tag, int32_t pid, int64_t ts_ns);

namespace detail {

// The scope_begin / scope_end record of a scope with this path and depth,
// written to rt's scope channel.
void writeScopeBegin(const Runtime& rt, const std::string& name, const std::string& tag, int32_t pid,
                     int64_t ts_ns, const std::string& path, int32_t depth);
void writeScopeEnd(const Runtime& rt, const std::string& name, const std::string& tag, int32_t pid,
                   int64_t ts_ns, const std::string& path, int32_t depth);

// The backend's profiler scopes of a scope in session rt (nothing without a
// profiling engine). Closing them also writes the perf_metric_event the
// engine hands back, timed from start_ns.
void openProfilerScopes(const Runtime& rt, const std::string& name);
void closeProfilerScopes(const Runtime& rt, const std::string& name, int32_t pid, int64_t start_ns);

}  // namespace detail
}  // namespace vexol
