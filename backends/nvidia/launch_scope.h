#pragma once
// Launch-time facts both API handlers record the same way.

#include "backends/nvidia/cupti_handler.h"

namespace vexol {

// meta.scope_prefix_id = the calling thread's open scopes, each followed by
// "|" ("global|" outside any scope), interned whole; scope_depth = the number
// of open scopes. The record's scope path is that prefix and the name that
// ends it.
void fillLaunchScope(LaunchMeta& meta);

// meta.name_id = the first non-empty of the candidates, interned whole.
void fillLaunchName(LaunchMeta& meta, const char* first, const char* second, const char* fallback);

// The call's exit callback reports a failure (cudaError_t and CUresult are
// both int-sized with 0 for success).
inline bool callFailed(const CUpti_CallbackData& info) {
    return info.functionReturnValue != nullptr && *static_cast<const int*>(info.functionReturnValue) != 0;
}

}  // namespace vexol
