#pragma once
// The NVTX side of the injection library (InitializeInjectionNvtx2 is its
// exported entry).

namespace vexol::inject {

// Writes the NVTX ranges that ended before the session opened, then enters
// the calling thread's push ranges that were opened before the session
// existed, as scopes of the session now open (outermost first).
void enterNvtxRangesOfThisThread();

// For the session of a program that never initialised CUDA, opened at its
// exit: writes the ranges that ended before it and counts those never ended.
void writeNvtxRangesIntoExitSession();

}  // namespace vexol::inject
