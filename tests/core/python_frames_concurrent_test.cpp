// The Python frames of call stacks in an embedded CPython 3.12: each thread
// reads its own chain, without the GIL, while other threads run Python and
// capture stacks of their own.

#include <Python.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/call_stack.h"
#include "core/python_frames.h"
#include "core/stack_registry.h"

namespace {

// The capture as a launch makes it: the GIL let go first, as torch does.
PyObject* capture(PyObject*, PyObject*) {
    uint64_t id = 0;
    // The macro opens a block that Py_END_ALLOW_THREADS closes, so id has to be declared before it
    // to be usable afterwards.
    Py_BEGIN_ALLOW_THREADS
    id = vexol::CaptureCleanStackId(0);
    // The GIL must be held again before the Python integer is created below.
    Py_END_ALLOW_THREADS
    return PyLong_FromUnsignedLongLong(id);
}

// Returns the calling thread's raw chain as a list of strings. A frame reference with a null code
// is the mark that ends a run of the loop, shown as "|". The GIL stays held because the function
// builds Python objects.
PyObject* entries(PyObject*, PyObject*) {
    vexol::PythonFrameRef frames[vexol::kMaxPythonFrames];
    const int n = vexol::ReadPythonFrames(frames, vexol::kMaxPythonFrames);
    PyObject* list = PyList_New(0);
    for (int i = 0; i < n; ++i) {
        const std::string text = frames[i].code == nullptr ? "|" : vexol::PythonFrameText(frames[i]);
        PyObject* item = PyUnicode_FromString(text.c_str());
        PyList_Append(list, item);
        // PyList_Append takes a reference of its own, so the one from PyUnicode_FromString is
        // released here.
        Py_DECREF(item);
    }
    return list;
}

// CPython keeps pointers into this table and into kModule, so both need static storage. The null
// entry ends the table.
PyMethodDef kMethods[] = {{"capture", capture, METH_NOARGS, nullptr},
                          {"entries", entries, METH_NOARGS, nullptr},
                          {nullptr, nullptr, 0, nullptr}};
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_stacks", nullptr, -1, kMethods};
PyObject* initModule() { return PyModule_Create(&kModule); }

// Line numbers matter: the tests name them.
constexpr const char* kProgram = R"(import threading, _stacks
def from_a():
    return _stacks.capture()
def from_b():
    return _stacks.capture()
def through_c():
    return list(map(lambda _: _stacks.entries(), [0]))[0]
def work(out):
    for i in range(300):
        out.append((i % 2, from_a() if i % 2 == 0 else from_b()))
outs = [[] for _ in range(8)]
threads = [threading.Thread(target=work, args=(o,)) for o in outs]
for t in threads: t.start()
for t in threads: t.join()
ids = [x for o in outs for x in o]
chain = through_c()
)";

// One interpreter serves the whole suite. The program, with all its threads, has finished before
// the first test, so the tests only read the results left in its globals.
class PythonFrames : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A built-in module has to be registered before Py_Initialize; after that, the program's
        // import of _stacks would fail.
        PyImport_AppendInittab("_stacks", initModule);
        Py_Initialize();
        PyObject* main = PyImport_AddModule("__main__");
        // The path has directories on purpose: the expected frame texts name only "stacks.py".
        PyObject* code = Py_CompileString(kProgram, "/some/dir/stacks.py", Py_file_input);
        ASSERT_NE(code, nullptr);
        // A borrowed reference: the __main__ module owns the dictionary, so it is never released
        // here.
        globals_ = PyModule_GetDict(main);
        PyObject* done = PyEval_EvalCode(code, globals_, globals_);
        if (done == nullptr) PyErr_Print();
        ASSERT_NE(done, nullptr);
        Py_DECREF(done);
        Py_DECREF(code);
    }
    // Also returns a borrowed reference, or null for a name the program did not define.
    static PyObject* global(const char* name) { return PyDict_GetItemString(globals_, name); }
    static PyObject* globals_;
};
PyObject* PythonFrames::globals_ = nullptr;

TEST_F(PythonFrames, EachThreadCapturesItsOwnLinesWithoutTheGil) {
    ASSERT_TRUE(vexol::PythonFramesAvailable());
    PyObject* ids = global("ids");
    ASSERT_EQ(PyList_Size(ids), 8 * 300);
    uint64_t byLine[2] = {0, 0};
    for (Py_ssize_t i = 0; i < PyList_Size(ids); ++i) {
        PyObject* pair = PyList_GetItem(ids, i);
        const long line = PyLong_AsLong(PyTuple_GetItem(pair, 0));
        const uint64_t id = PyLong_AsUnsignedLongLong(PyTuple_GetItem(pair, 1));
        // The first id seen for each line becomes the reference, with 0 standing for none yet.
        if (byLine[line] == 0) byLine[line] = id;
        ASSERT_EQ(id, byLine[line]) << "one line, one stack";
    }
    ASSERT_NE(byLine[0], byLine[1]) << "two lines, two stacks";
    const std::string a = vexol::StackRegistry::instance().lookup(byLine[0]);
    const std::string b = vexol::StackRegistry::instance().lookup(byLine[1]);
    // The thread's own frames, outermost first (ThreadSanitizer's thread
    // start frame may come before them).
    EXPECT_LT(a.find("threading.py:"), a.find("|stacks.py:10 work|stacks.py:3 from_a")) << a;
    // Needed besides the comparison above, which would also hold if the text were missing, because
    // npos is the largest position.
    EXPECT_NE(a.find("|stacks.py:10 work|stacks.py:3 from_a"), std::string::npos) << a;
    EXPECT_NE(b.find("|stacks.py:10 work|stacks.py:5 from_b"), std::string::npos) << b;
    EXPECT_EQ(a.find("_PyEval_EvalFrameDefault"), std::string::npos) << a;
}

TEST_F(PythonFrames, TheChainMarksEachRunOfTheInterpreterLoop) {
    // through_c calls entries through map's C code: two runs of the loop,
    // innermost first, each ended by a mark.
    PyObject* chain = global("chain");
    std::vector<std::string> got;
    for (Py_ssize_t i = 0; i < PyList_Size(chain); ++i) {
        got.push_back(PyUnicode_AsUTF8(PyList_GetItem(chain, i)));
    }
    const std::vector<std::string> expected = {"stacks.py:7 <lambda>", "|", "stacks.py:7 through_c",
                                               "stacks.py:16 <module>", "|"};
    EXPECT_EQ(got, expected);
}

TEST_F(PythonFrames, AThreadWithoutPythonReadsNone) {
    // Starts at -1 so that a count of 0 can only come from the reader itself.
    int n = -1;
    uint64_t id = 0;
    // This thread lets the GIL go while it waits. The new thread never attaches to the
    // interpreter, so it has no Python frames to read, yet its capture must still work.
    Py_BEGIN_ALLOW_THREADS
    std::thread([&] {
        vexol::PythonFrameRef frames[4];
        n = vexol::ReadPythonFrames(frames, 4);
        id = vexol::CaptureCleanStackId(0);
    }).join();
    Py_END_ALLOW_THREADS
    EXPECT_EQ(n, 0);
    EXPECT_EQ(vexol::StackRegistry::instance().lookup(id).find(".py:"), std::string::npos);
}

}  // namespace
