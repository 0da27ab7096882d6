#pragma once
// Host call stacks of the application's CUDA calls, as one text of function
// names from the outermost frame inwards, separated by "|".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexol {

namespace core {
// Captures the calling thread's stack (at most 64 frames) and names each frame
// from the outermost down to the frame `skip` levels below this call (frame 0
// is GetCallStack itself). "unknown" when nothing could be symbolised.
std::string GetCallStack(int skip);
}  // namespace core

// Keeps the application's own frames above the CUDA launch machinery: cuts at
// the first launch stub or runtime/driver/CUPTI frame name, drops start-up
// and standard-library wrapper frames, and names lambdas "lambda". Never
// empty: "global" when nothing is left.
//
// CaptureCleanStackId first cuts by library: the frames from the outermost one
// inside a CUDA library inwards (see IsCudaMachineryObject) never reach the
// text, so our own callback frames never appear.
std::string CleanCallStack(const std::string& raw);

// One frame of a stack's text. Python frames ("file:line function") are the
// application's own by definition: the native names' rules (the cut at a
// name with "driver" in it, the wrapper names) never apply to them.
struct StackFrameText {
    std::string text;
    bool python = false;
};

// CleanCallStack's rules over frames, outermost first, Python frames kept
// as they are.
std::string CleanStackFrames(const std::vector<StackFrameText>& frames);

// Whether a loaded object (by path) is CUDA's machinery rather than the
// application's: the runtime, driver, CUPTI and NVIDIA's other user-space
// libraries, their simulated stand-ins and vexol's own libraries.
bool IsCudaMachineryObject(std::string_view path);

// Names one backtrace_symbols line: the demangled symbol between "(" and "+",
// the raw symbol when it does not demangle, the whole line when it has no
// symbol part.
std::string FrameNameFromSymbolLine(const char* line);

// The StackRegistry id of CleanCallStack(GetCallStack(skip)) as seen from the
// caller of this function (frame 0 is this function), with the calling
// thread's Python frames in the place of the interpreter's native frames
// (core/python_frame_placement.h). Symbolises once per distinct pair of
// return-address vector and Python frames (code object, instruction); a
// repeated call site costs one backtrace, one read of the Python frame chain
// and a cache look-up.
uint64_t CaptureCleanStackId(int skip);

// Distinct stacks symbolised so far by CaptureCleanStackId.
uint64_t CleanStackCacheMisses();

// Held by fork()'s caller across the fork (before the StackRegistry, the
// order CaptureCleanStackId takes them in), so the child's copy of the stack
// cache is consistent and unlocked.
void LockStackCacheForFork();
void UnlockStackCacheAfterFork(bool inChild);

}  // namespace vexol
