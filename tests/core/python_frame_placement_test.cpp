// Where Python frames go in a native stack, and how the text is cleaned
// around them.

#include "core/python_frame_placement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexol {
namespace {

// The two flags mark a frame of the interpreter and, within those, a frame of its evaluation loop.
// A loop frame therefore sets both.
NativeFrameInfo app(const char* name) { return {name, false, false}; }
NativeFrameInfo interp(const char* name) { return {name, true, false}; }
NativeFrameInfo loop() { return {"_PyEval_EvalFrameDefault", true, true}; }

// Runs the placed frames through the cleaning step too, so each expected string covers both
// placement and cleaning, with "|" between frames.
std::string text(const std::vector<StackFrameText>& frames) { return CleanStackFrames(frames); }

TEST(PlacePythonFrames, RunsTakeTheirLoopFramesPlace) {
    using Runs = std::vector<std::vector<std::string>>;
    // The two inputs run in opposite directions: runs[0] belongs to the last loop frame in native.
    // In the second case "model.py:17 forward" and its caller take the inner loop frame, the
    // "train.py" run takes the outer one, and each run is reversed to read outermost first.
    struct Case {
        const char* what;
        std::vector<NativeFrameInfo> native;  // outermost first
        Runs runs;                            // innermost run first, each innermost frame first
        // How many runs to leave out, counted from the innermost, before pairing starts. With 1,
        // the "callback.py" run goes and "c.py:5 <module>" pairs with the only loop frame.
        size_t runsCut;
        const char* expected;
    };
    // The last case gives Python frames text that resembles what cleaning removes from native
    // frames: "std::__invoke_impl" and everything from "vexol_driver_entry" inwards disappear,
    // while both Python frames stay.
    const Case cases[] = {
        {"one run: the interpreter's frames go, the extension's stay",
         {interp("main"), interp("Py_RunMain"), loop(), interp("_PyObject_MakeTpCall"),
          app("PyCFuncPtr_call"), app("ffi_call")},
         {{"t.py:7 fill", "t.py:10 twice", "t.py:13 <module>"}},
         0,
         "t.py:13 <module>|t.py:10 twice|t.py:7 fill|PyCFuncPtr_call|ffi_call"},
        {"a call through C code starts a new run at the inner loop frame",
         {loop(), interp("slot_tp_call"), loop(), app("torch::autograd::THPVariable_mul"),
          app("at::native::mul")},
         {{"model.py:17 forward", "module.py:1520 _call_impl"}, {"train.py:42 step", "train.py:50 <module>"}},
         0,
         "train.py:50 <module>|train.py:42 step|module.py:1520 _call_impl|model.py:17 forward|"
         "torch::autograd::THPVariable_mul|at::native::mul"},
        {"an empty run keeps the others aligned",
         {loop(), interp("PyObject_Call"), loop(), app("ext")},
         {{}, {"a.py:1 <module>"}},
         0,
         "a.py:1 <module>|ext"},
        {"runs past the outermost loop frame (a native stack cut short) go first",
         {interp("PyObject_Vectorcall"), loop(), app("ext")},
         {{"b.py:2 inner"}, {"b.py:9 <module>"}},
         0,
         "b.py:9 <module>|b.py:2 inner|ext"},
        {"the runs of loop frames inside the CUDA call are not the application's",
         {loop(), app("ext")},
         {{"callback.py:3 cb"}, {"c.py:5 <module>"}},
         1,
         "c.py:5 <module>|ext"},
        {"without Python frames the native stack is today's",
         {app("main"), interp("Py_RunMain"), loop(), app("ext")},
         {{}},
         0,
         "main|Py_RunMain|_PyEval_EvalFrameDefault|ext"},
        {"the native rules never cut or drop a Python frame",
         {loop(), app("ext"), app("std::__invoke_impl"), app("vexol_driver_entry"), app("below")},
         {{"driver.py:4 std::_run", "cupti_tool.py:8 <lambda>"}},
         0,
         "cupti_tool.py:8 <lambda>|driver.py:4 std::_run|ext"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(PlacePythonFrames(c.native, c.runs, c.runsCut)), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace vexol
