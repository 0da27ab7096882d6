#pragma once
// The Python frames of the calling thread, read straight from CPython 3.12's
// frame chain, for the call stacks of CUDA calls made from Python.
//
// libvexol does not link the interpreter: it finds one in the process at run
// time (the symbols a CPython 3.12 process exports) and reads its frames with
// the structure layout taken from CPython's headers at build time. Another
// interpreter version, a build without those headers or a process without
// Python gives no Python frames, and stacks stay native only.

#include <cstdint>
#include <string>

namespace vexol {

// One entry of a thread's frame chain, innermost first: the code object a
// Python frame runs and the index of its last instruction (in code units).
// An entry with a null code marks the end of one run of the interpreter's
// loop (one native _PyEval_EvalFrameDefault frame): the entries before it
// belong to that native frame, the ones after it to the next outer one.
struct PythonFrameRef {
    const void* code = nullptr;
    int32_t lasti = 0;
    bool operator==(const PythonFrameRef&) const = default;
};

// Entries kept of a thread's chain (the innermost ones).
constexpr int kMaxPythonFrames = 128;

// Reads the calling thread's chain into out (at most max entries). 0 when the
// process runs no usable interpreter or this thread has no Python frames.
// Never takes or waits for the GIL and never calls into Python: only the
// thread itself pushes and pops its frames, so its own chain is stable while
// it is inside this call, whether or not it holds the GIL.
int ReadPythonFrames(PythonFrameRef* out, int max);

// "file:line function" of an entry ReadPythonFrames gave on this thread, for
// a frame still running (the frame keeps its code object alive): the file's
// base name, the line of the last instruction, the code's name.
std::string PythonFrameText(const PythonFrameRef& frame);

// Whether a return address lies in the interpreter itself (libpython, or the
// python executable), and whether it is a frame of the interpreter's loop.
bool InPythonInterpreter(const void* pc);
bool IsPythonEvalFrame(const void* pc);

// Whether ReadPythonFrames can read this process's frames (resolves the
// interpreter on first use).
bool PythonFramesAvailable();

}  // namespace vexol
