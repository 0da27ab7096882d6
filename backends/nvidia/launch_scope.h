#pragma once
// Launch-time facts both API handlers record the same way.

#include "backends/nvidia/cupti_handler.h"

namespace vexol {

// user_scope = the calling thread's open scopes joined by "|", then "|" and
// meta.name ("global|" and the name outside any scope), cut to 255
// characters; scope_depth = the number of open scopes.
void fillLaunchScope(LaunchMeta& meta);

// meta.name = the first non-empty of the candidates, cut to 127 characters.
void fillLaunchName(LaunchMeta& meta, const char* first, const char* second, const char* fallback);

// The call's exit callback reports a failure (cudaError_t and CUresult are
// both int-sized with 0 for success).
inline bool callFailed(const CUpti_CallbackData& info) {
    return info.functionReturnValue != nullptr && *static_cast<const int*>(info.functionReturnValue) != 0;
}

}  // namespace vexol
