#pragma once
// The NVTX side of the injection library (InitializeInjectionNvtx2 is its
// exported entry).

namespace vexol::inject {

// Enters the calling thread's NVTX push ranges that were opened before the
// session existed, as scopes of the session now open (outermost first).
void enterNvtxRangesOfThisThread();

}  // namespace vexol::inject
