#pragma once
// Where a thread's Python frames go in its native call stack.
//
// Each native frame of the interpreter's loop (_PyEval_EvalFrameDefault) runs
// one run of Python frames: a Python function that calls another Python
// function stays in the same native frame, a call through C code (a C
// extension, a type's slot) starts a new one. The Python frames take the
// place of that native frame, and with them in the text the interpreter's
// own native frames say nothing more and are left out. The C++ frames of
// extensions (torch's dispatcher, pybind11) stay where they are.

#include <cstddef>
#include <string>
#include <vector>

#include "core/call_stack.h"

namespace vexol {

struct NativeFrameInfo {
    std::string name;          // empty: a frame without a name, left out
    bool interpreter = false;  // in libpython or the python executable
    bool evalLoop = false;     // a frame of the interpreter's loop
};

// native: the kept native frames, outermost first. runs: the thread's Python
// frame texts by run of the loop, innermost run first, each run innermost
// frame first (as the chain is read). runsCut: the loop frames below the kept
// part (inside the CUDA call), whose runs are not part of the text. Run k
// belongs to the (k - runsCut)-th innermost loop frame in native; runs beyond
// the last loop frame (a native stack cut short at its frame limit) go before
// the outermost native frame. Without any Python frame the native frames are
// returned as they are.
std::vector<StackFrameText> PlacePythonFrames(const std::vector<NativeFrameInfo>& native,
                                              const std::vector<std::vector<std::string>>& runs,
                                              size_t runsCut);

}  // namespace vexol
