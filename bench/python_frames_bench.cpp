// Reading the launching thread's Python frames, the cost each launch from
// Python pays for Python lines in its call stack: the direct read of
// CPython 3.12's frame chain (what vexol does, with or without the GIL)
// beside the public API (PyThreadState_GetFrame, PyFrame_GetBack,
// PyFrame_GetCode, PyFrame_GetLasti), which needs the GIL and a frame object
// per frame. Each runs inside a chain of 10 and of 50 Python calls; the whole
// capture of a repeated call site (native backtrace, Python frames, cache
// look-up) is given beside them.
//
// An embedded interpreter (this program links libpython; libvexol does not).
#include <Python.h>
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/call_stack.h"
#include "core/python_frames.h"

namespace {

// Each benchmark's loop runs inside nest(depth - 1), a chain of Python calls
// into _bench.run, which runs the loop of the benchmark being measured.
PyObject* g_nest = nullptr;
benchmark::State* g_state = nullptr;
void (*g_body)(benchmark::State&) = nullptr;

void insidePython(benchmark::State& state, void (*body)(benchmark::State&)) {
    g_state = &state;
    g_body = body;
    PyObject* done = PyObject_CallFunction(g_nest, "i", static_cast<int>(state.range(0)) - 1);
    if (done == nullptr) {
        PyErr_Print();
        state.SkipWithError("the Python call failed");
    }
    Py_XDECREF(done);
    state.SetLabel(std::to_string(state.range(0)) + " Python frames");
}

// The same pairs (code object, last instruction) through the public API.
__attribute__((noinline)) int publicApiFrames(vexol::PythonFrameRef* out, int max) {
    PyFrameObject* frame = PyThreadState_GetFrame(PyThreadState_Get());
    int n = 0;
    while (frame != nullptr && n < max) {
        PyCodeObject* code = PyFrame_GetCode(frame);
        out[n++] = vexol::PythonFrameRef{code, PyFrame_GetLasti(frame) / 2};
        Py_DECREF(code);
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(frame);
    return n;
}

void BM_PublicFrameApi(benchmark::State& state) {
    insidePython(state, [](benchmark::State& st) {
        vexol::PythonFrameRef frames[vexol::kMaxPythonFrames];
        for (auto _ : st) benchmark::DoNotOptimize(publicApiFrames(frames, vexol::kMaxPythonFrames));
    });
}
BENCHMARK(BM_PublicFrameApi)->Arg(10)->Arg(50);

void BM_DirectChainRead(benchmark::State& state) {
    insidePython(state, [](benchmark::State& st) {
        vexol::PythonFrameRef frames[vexol::kMaxPythonFrames];
        for (auto _ : st) benchmark::DoNotOptimize(vexol::ReadPythonFrames(frames, vexol::kMaxPythonFrames));
    });
}
BENCHMARK(BM_DirectChainRead)->Arg(10)->Arg(50);

// As a launch from torch reads it: the GIL let go first.
void BM_DirectChainReadWithoutGil(benchmark::State& state) {
    insidePython(state, [](benchmark::State& st) {
        vexol::PythonFrameRef frames[vexol::kMaxPythonFrames];
        Py_BEGIN_ALLOW_THREADS
        for (auto _ : st) benchmark::DoNotOptimize(vexol::ReadPythonFrames(frames, vexol::kMaxPythonFrames));
        Py_END_ALLOW_THREADS
    });
}
BENCHMARK(BM_DirectChainReadWithoutGil)->Arg(10)->Arg(50);

// A repeated call site's whole capture, as each launch pays it: the native
// backtrace, the Python frames and the per-thread cache's comparison.
void BM_CaptureRepeatedCallSite(benchmark::State& state) {
    insidePython(state, [](benchmark::State& st) {
        Py_BEGIN_ALLOW_THREADS
        for (auto _ : st) benchmark::DoNotOptimize(vexol::CaptureCleanStackId(0));
        Py_END_ALLOW_THREADS
    });
}
BENCHMARK(BM_CaptureRepeatedCallSite)->Arg(10)->Arg(50);

PyObject* run(PyObject*, PyObject*) {
    g_body(*g_state);
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {{"run", run, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_bench", nullptr, -1, kMethods};
PyObject* initModule() { return PyModule_Create(&kModule); }

// nest(n) reaches _bench.run from n + 1 Python frames (nest's n + 1 calls).
constexpr const char* kProgram = R"(
import _bench
def nest(n):
    if n == 0:
        return _bench.run()
    return nest(n - 1)
)";

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    PyImport_AppendInittab("_bench", initModule);
    Py_Initialize();
    if (!vexol::PythonFramesAvailable()) {
        std::fprintf(stderr, "this build reads no Python frames (no CPython 3.12 headers at build time)\n");
        return 1;
    }
    PyObject* main = PyImport_AddModule("__main__");
    if (PyRun_SimpleString(kProgram) != 0 || main == nullptr) return 1;
    g_nest = PyObject_GetAttrString(main, "nest");
    if (g_nest == nullptr) return 1;
    benchmark::RunSpecifiedBenchmarks();
    Py_DECREF(g_nest);
    Py_Finalize();
    benchmark::Shutdown();
    return 0;
}
