#pragma once
// Where a record goes: one of the three channel files, or all of them.

namespace vexol {

enum class Channel : int {
    Device = 0,  // GPU activity records          -> prefix.device.log
    Scope = 1,   // user scopes, profiling results -> prefix.scope.log
    System = 2,  // system markers and samples     -> prefix.system.log
    All = 3,     // written once to each of the three files
};

}  // namespace vexol
