#pragma once
// Launch-time facts both API handlers record the same way.

#include "backends/nvidia/cupti_handler.h"
#include "core/activity_record.h"

namespace vexol {

// meta.scope_prefix_id = the calling thread's open scopes, each followed by
// "|" ("global|" outside any scope), interned whole; scope_depth = the number
// of open scopes. The record's scope path is that prefix and the name that
// ends it.
void fillLaunchScope(LaunchMeta& meta);

// meta.name_id = the first non-empty of the candidates, interned whole.
void fillLaunchName(LaunchMeta& meta, const char* first, const char* second, const char* fallback);

// What a record takes from its call's entry: the API times, the scope path
// (ending in `leaf`) and depth, and the stack.
inline void takeCallFacts(ActivityRecord& rec, const LaunchMeta& meta, uint32_t leaf) {
    rec.api_start_ns = meta.api_enter_ns;
    rec.api_exit_ns = meta.api_exit_ns;
    rec.scope_prefix_id = meta.scope_prefix_id;
    rec.scope_leaf_id = leaf;
    rec.scope_depth = meta.scope_depth;
    rec.stack_id = meta.stack_id;
}

// The call's exit callback reports a failure (cudaError_t and CUresult are
// both int-sized with 0 for success).
inline bool callFailed(const CUpti_CallbackData& info) {
    return info.functionReturnValue != nullptr && *static_cast<const int*>(info.functionReturnValue) != 0;
}

}  // namespace vexol
