#pragma once
// Scopes that no guard object owns: ranges that begin and end through two
// separate calls, possibly on different threads (annotation APIs such as
// NVTX's start/end ranges). They are written as a scope_begin/scope_end pair
// whose path is their own name alone, and never touch a thread's scope stack.

#include <cstdint>
#include <string>

namespace vexol {

// Write the scope_begin / scope_end record of such a scope at ts_ns (wall
// clock). Without a session they write nothing and return false.
bool writeDetachedScopeBegin(const std::string& name, const std::string& tag, int32_t pid, int64_t ts_ns);
bool writeDetachedScopeEnd(const std::string& name, const std::string& tag, int32_t pid, int64_t ts_ns);

}  // namespace vexol
