// The Python face of the session API: option enumerations, InitOptions, init,
// the system markers, shutdown, the Scope context manager and GPU-timed
// ranges (both also decorators).
//
// A Scope entered inside an asyncio task is that task's: its path lives in
// the task's contextvars context (every task runs in a copy of its creator's
// context), not on the thread's scope stack, which all of a loop's tasks
// share. The launch path asks this module for the running task's path.
//
// Every call into the session API runs without the GIL. A scope's end may
// synchronise the device and wait for the collector, and shutdown waits for
// other threads' scopes: work on those paths (a stream host function, a log
// consumer, another Python thread's scope) may need the GIL to finish. The
// session API never calls back into Python. Python objects are only touched
// with the GIL held.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/monitor_types.h"
#include "session/portable_range.h"
#include "session/portable_scope.h"
#include "core/task_scopes.h"
#include "vexol/vexol.h"

namespace py = pybind11;

namespace {

bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// --- scopes of asyncio tasks ------------------------------------------------

// The context variable holding the running task's innermost scope path (a
// capsule of a shared TaskScopePath); unset outside task scopes. A task
// created inside a task scope starts with it, as every task starts with a
// copy of its creator's context. Created once with the module and never
// released.
PyObject* g_taskScopes = nullptr;
constexpr const char* kTaskPathCapsule = "vexol.TaskScopePath";

using SharedTaskPath = std::shared_ptr<const vexol::TaskScopePath>;

// The same paths by context object, for the launch path: most launching
// calls (every torch operator) let the GIL go first, and only a holder of
// the GIL may read a context variable. A thread's current context is its
// own to read at any time: only the thread itself switches it, by running
// Python code. Written with the GIL held whenever a task scope begins or
// ends.
struct TaskPathsByContext {
    std::mutex mutex;
    std::unordered_map<PyObject*, SharedTaskPath> paths;  // guarded by mutex
    std::atomic<size_t> count{0};                         // paths.size(), read without the lock
    std::atomic<bool> used{false};                        // a task scope has begun in this process
};

TaskPathsByContext& taskPaths() {
    static auto* paths = new TaskPathsByContext();  // read by launches until the process ends
    return *paths;
}

void setContextPath(PyObject* context, SharedTaskPath path) {
    TaskPathsByContext& t = taskPaths();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (path) {
        t.paths[context] = std::move(path);
    } else {
        t.paths.erase(context);
    }
    t.count.store(t.paths.size(), std::memory_order_release);
}

// The path in the calling thread's current context variable (GIL held).
SharedTaskPath variablePath() {
    PyObject* value = nullptr;
    if (PyContextVar_Get(g_taskScopes, nullptr, &value) < 0) throw py::error_already_set();
    if (value == nullptr) return nullptr;
    py::object held = py::reinterpret_steal<py::object>(value);
    auto* shared = static_cast<SharedTaskPath*>(PyCapsule_GetPointer(value, kTaskPathCapsule));
    if (shared == nullptr) throw py::error_already_set();
    return *shared;
}

// The launch path's question, on whatever thread launches. Never raises,
// never runs Python code.
SharedTaskPath runningTaskScopes() {
    TaskPathsByContext& t = taskPaths();
    if (!t.used.load(std::memory_order_acquire)) return nullptr;
    const bool anyTaskScope = t.count.load(std::memory_order_acquire) != 0;
    if (interpreterFinalizing()) return nullptr;  // thread states may be going
    PyThreadState* self = PyGILState_GetThisThreadState();
    if (self == nullptr || self->context == nullptr) return nullptr;
    if (anyTaskScope) {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.paths.find(self->context);
        if (it != t.paths.end()) return it->second;
    }
    // A task without scopes of its own that inherited its creator's: only
    // visible to a launch that holds the GIL.
    if (_PyThreadState_UncheckedGet() != self) return nullptr;
    PyObject* pending = PyErr_GetRaisedException();
    SharedTaskPath inherited;
    try {
        inherited = variablePath();
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return inherited;
}

// True inside a running asyncio task. asyncio is looked for, never imported.
bool inAsyncioTask() {
    PyObject* found = PyImport_GetModule(py::str("asyncio").ptr());
    if (found == nullptr) {
        if (PyErr_Occurred() != nullptr) throw py::error_already_set();
        return false;
    }
    py::object asyncio = py::reinterpret_steal<py::object>(found);
    py::object loop = asyncio.attr("_get_running_loop")();
    return !loop.is_none() && !asyncio.attr("current_task")(loop).is_none();
}

// A task scope's hold on its task's path: entered, it makes the scope's path
// the task's innermost; left, it restores what was before.
class TaskPathHold {
public:
    TaskPathHold() = default;
    TaskPathHold(const SharedTaskPath& path, SharedTaskPath enclosing) : enclosing_(std::move(enclosing)) {
        py::capsule capsule(new SharedTaskPath(path), kTaskPathCapsule, [](PyObject* c) {
            delete static_cast<SharedTaskPath*>(PyCapsule_GetPointer(c, kTaskPathCapsule));
        });
        PyObject* token = PyContextVar_Set(g_taskScopes, capsule.ptr());
        if (token == nullptr) throw py::error_already_set();
        token_ = py::reinterpret_steal<py::object>(token);
        context_ = PyThreadState_Get()->context;  // exists once a variable is set
        taskPaths().used.store(true, std::memory_order_release);
        setContextPath(context_, path);
    }

    // A scope left in another context than it was entered in (handed to
    // another task) cannot restore its variable there; the path its own
    // context is known by still goes back to what enclosed it.
    void leave() {
        if (!token_) return;
        if (PyGILState_Check() == 0) {
            (void)token_.release();  // not even its reference may be dropped without the GIL
            return;
        }
        py::object token = std::move(token_);
        if (interpreterFinalizing()) return;
        if (PyContextVar_Reset(g_taskScopes, token.ptr()) < 0) PyErr_Clear();
        setContextPath(context_, std::move(enclosing_));
    }

private:
    py::object token_;
    SharedTaskPath enclosing_;
    PyObject* context_ = nullptr;  // a key only, never dereferenced
};

// --- opening and closing ---------------------------------------------------

// An open scope or range, and for a task's scope its hold on the task's path.
template <typename Guard>
struct Open {
    std::unique_ptr<Guard> guard;
    TaskPathHold task;
    explicit operator bool() const { return static_cast<bool>(guard); }
};

// Opens a scope or range (ranges have no tag) without the GIL. Called with
// the GIL held.
template <typename Guard>
Open<Guard> begin(const std::string& name, const std::string& tag) {
    Open<Guard> open;
    if constexpr (std::is_same_v<Guard, vexol::PortableScope>) {
        if (inAsyncioTask()) {
            SharedTaskPath enclosing = variablePath();
            {
                py::gil_scoped_release unlocked;
                open.guard = std::make_unique<Guard>(name, tag, vexol::InTask{enclosing});
            }
            if (open.guard->taskPath()) open.task = TaskPathHold(open.guard->taskPath(), std::move(enclosing));
            return open;
        }
        py::gil_scoped_release unlocked;
        open.guard = std::make_unique<Guard>(name, tag);
    } else {
        py::gil_scoped_release unlocked;
        open.guard = std::make_unique<Guard>(name);
    }
    return open;
}

// Ends one without the GIL when this thread holds it and may let it go (not
// while the interpreter is shutting down).
template <typename Guard>
void end(Open<Guard> open) {
    open.task.leave();
    if (!open) return;
    if (PyGILState_Check() != 0 && !interpreterFinalizing()) {
        py::gil_scoped_release unlocked;
        open.guard.reset();
    } else {
        open.guard.reset();
    }
}

// The object behind a Python Scope or range. `open` holds the scope while a
// `with` block runs; dropping it (on __exit__, or when the Python object is
// collected while still entered) records the end. The scope itself takes
// care of ends on another thread, in a later session or a forked child.
template <typename Guard>
class PyGuard {
public:
    PyGuard(std::string name, std::string tag) : name(std::move(name)), tag(std::move(tag)) {}
    ~PyGuard() { end(std::move(open)); }
    PyGuard(const PyGuard&) = delete;
    PyGuard& operator=(const PyGuard&) = delete;

    // Both run with the GIL held, which guards `open`; it is let go only
    // around the session work.
    void enter() {
        // Entering an already entered object: the new scope begins before the
        // old one ends, so the old scope's end follows the new scope's begin.
        // A task's path is restored first: the new scope is not inside the
        // old one, which is ending.
        open.task.leave();
        auto fresh = begin<Guard>(name, tag);
        end(std::exchange(open, std::move(fresh)));
    }

    void exit() { end(std::move(open)); }

    std::string name;
    std::string tag;
    Open<Guard> open;
};

using ScopeObject = PyGuard<vexol::PortableScope>;
using RangeObject = PyGuard<vexol::PortableRange>;

// What `@Scope("step")` or `@range("fwd")` returns: calls the wrapped
// function inside a scope of its own per call, so recursion and calls from
// several threads nest exactly like `with` blocks would. It is a descriptor so
// that decorated methods bind to their instance, and it carries a __dict__ so
// functools.update_wrapper can copy the wrapped function's name, docstring
// and __wrapped__ onto it.
template <typename Guard>
class GuardedCall {
public:
    GuardedCall(std::string name, std::string tag, py::function fn)
        : name_(std::move(name)), tag_(std::move(tag)), fn_(std::move(fn)) {}

    py::object call(const py::args& args, const py::kwargs& kwargs) const {
        struct Ender {  // ends the scope however the call leaves
            Open<Guard> open;
            ~Ender() { end(std::move(open)); }
        } open{begin<Guard>(name_, tag_)};
        return fn_(*args, **kwargs);
    }

private:
    std::string name_;
    std::string tag_;
    py::function fn_;
};

// A coroutine or generator function returns before its body runs, so a scope
// around the call would measure nothing and mislabel whatever runs later.
void rejectDeferredBodies(const py::function& fn, const char* what) {
    py::module_ inspect = py::module_::import("inspect");
    for (const char* probe : {"iscoroutinefunction", "isasyncgenfunction", "isgeneratorfunction"}) {
        if (inspect.attr(probe)(fn).cast<bool>()) {
            throw py::type_error(std::string(what) +
                                 " can only decorate plain functions: the body of a coroutine or "
                                 "generator function runs after the call has returned; use 'with " +
                                 what + "(...)' inside it instead");
        }
    }
}

template <typename Guard>
void bindGuardedCall(py::module_& m, const char* pyName, const char* label) {
    py::class_<GuardedCall<Guard>>(m, pyName, py::dynamic_attr())
        .def("__call__", &GuardedCall<Guard>::call)
        .def(
            "__get__",
            [](py::object self, py::object instance, py::object /*owner*/) {
                if (instance.is_none()) return self;
                return py::module_::import("types").attr("MethodType")(self, instance);
            },
            py::arg("instance"), py::arg("owner") = py::none())
        // Pickled by reference, like the function it stands in for, so that
        // decorated functions can still be handed to worker processes.
        .def("__reduce__",
             [](py::object self) -> py::object {
                 if (!py::hasattr(self, "__qualname__")) throw py::type_error("cannot pickle this scoped callable");
                 return self.attr("__qualname__");
             })
        .def("__repr__", [label](py::object self) {
            py::object name = py::getattr(self, "__qualname__", py::repr(self.attr("__wrapped__")));
            return py::str("<{} {}>").format(label, name);
        });
}

// Context manager and decorator methods shared by Scope and range.
template <typename Guard, typename Class>
void bindGuardMethods(Class& cls, const char* what, const char* decorateDoc) {
    cls.def("__enter__",
            [](py::object self) {
                self.cast<PyGuard<Guard>&>().enter();
                return self;
            })
        .def(
            "__exit__",
            [](PyGuard<Guard>& self, const py::object&, const py::object&, const py::object&) { self.exit(); },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"))
        .def(
            "__call__",
            [what](const PyGuard<Guard>& self, const py::function& fn) {
                rejectDeferredBodies(fn, what);
                py::object wrapper = py::cast(GuardedCall<Guard>(self.name, self.tag, fn));
                return py::module_::import("functools").attr("update_wrapper")(wrapper, fn);
            },
            decorateDoc, py::arg("fn"));
}

vexol::ProfilingEngine effectiveEngine(vexol::ProfilingEngine requested, bool enable_profiling,
                                       bool enable_perf_scope) {
    // The two switches only refine the default engine; an explicit choice wins.
    if (requested != vexol::ProfilingEngine::PcSampling) return requested;
    if (!enable_profiling) return vexol::ProfilingEngine::None;
    if (enable_perf_scope) return vexol::ProfilingEngine::RangeProfiler;
    return vexol::ProfilingEngine::PcSampling;
}

// --- init's arguments ----------------------------------------------------------
//
// init parses its own arguments so that a mistake names the argument and what
// it takes (pybind11 would answer with every overload's signature), and so
// that values the session would misread (a NUL ending a path early, a
// negative period) are refused before anything is opened.

struct InitParam {
    const char* name;
    const char* type;  // as the messages and the signature name it
};

constexpr std::array<InitParam, 13> kInitParams{{
    {"app_name", "str"},
    {"log_path", "str"},
    {"sampling_auto_start", "bool"},
    {"system_sample_rate_ms", "int"},
    {"kernel_sample_rate_ms", "int"},
    {"backend", "BackendKind"},
    {"enable_kernel_details", "bool"},
    {"enable_debug_output", "bool"},
    {"enable_profiling", "bool"},
    {"enable_stack_trace", "bool"},
    {"enable_perf_scope", "bool"},
    {"profiling_engine", "ProfilingEngine"},
    {"record_launch_api_events", "bool"},
}};

constexpr const char* kInitDoc = R"doc(init(app_name: str, log_path: str = '', sampling_auto_start: bool = False, system_sample_rate_ms: int = 0, kernel_sample_rate_ms: int = 0, backend: BackendKind = BackendKind.Auto, enable_kernel_details: bool = False, enable_debug_output: bool = False, enable_profiling: bool = True, enable_stack_trace: bool = True, enable_perf_scope: bool = False, profiling_engine: ProfilingEngine = ProfilingEngine.PcSampling, record_launch_api_events: bool = False) -> bool

Open a monitoring session, closing any open one first. Returns True when the
session started and False when it could not (the console says why when
enable_debug_output is on). A wrong argument raises TypeError (wrong type,
unknown keyword, missing app_name) or ValueError (a NUL character in a
string, a negative period) before anything is opened.

Every argument can be given by position, in this order, or by keyword:

app_name (str, required)
    Application name written into every record; "" means "vexol".
log_path (str, default "": <app_name>.log in the working directory)
    Base path of the log files: PATH.device.log, PATH.scope.log and
    PATH.system.log (a final ".log" of PATH is dropped), rotated at 64 MiB.
sampling_auto_start (bool, default False)
    Write a "sampling_start" system marker at once and run the device
    telemetry sampler for the whole session.
system_sample_rate_ms (int, milliseconds, default 0: no sampler)
    Period of the system_sample records (device telemetry) while the sampler
    runs (sampling_auto_start, or between system_start and system_stop).
    0 to 2147483647.
kernel_sample_rate_ms (int, milliseconds, default 0: every kernel)
    Keep at most one kernel record per period (not with the PcSampling
    engine). 0 to 2147483647.
backend (BackendKind, default BackendKind.Auto)
    Device telemetry source: Auto or Nvidia read NVML when it is present,
    Amd and None read nothing.
enable_kernel_details (bool, default False)
    Record each kernel's launch shape, registers, shared memory and
    theoretical occupancy (always on with a profiling engine).
enable_debug_output (bool, default False)
    Print vexol's diagnostics on standard output and standard error.
enable_profiling (bool, default True)
    With profiling_engine left at PcSampling, False selects no engine.
enable_stack_trace (bool, default True)
    Record the host call stack of every kernel launch, copy and memset.
enable_perf_scope (bool, default False)
    With profiling_engine left at PcSampling (and enable_profiling True),
    True selects RangeProfiler.
profiling_engine (ProfilingEngine, default ProfilingEngine.PcSampling)
    What profiles each scope: PcSampling (warp stall reasons per source
    line), SassMetrics (instruction metrics per source line), RangeProfiler,
    or None. Any engine but PcSampling is used as given.
record_launch_api_events (bool, default False)
    Also write an api_event record (thread, entry and exit time, scope and
    stack) for every kernel and graph launch call. Synchronising calls,
    synchronous copies and memsets, and allocations and frees always get
    one.
)doc";

[[noreturn]] void wrongType(const InitParam& p, const py::handle& value, const char* expected = nullptr) {
    const std::string got = py::str(py::type::of(value).attr("__name__"));
    throw py::type_error(std::string("init(): ") + p.name + " must be " + (expected ? expected : p.type) +
                         ", not " + got);
}

std::string initString(const InitParam& p, const py::handle& value) {
    py::detail::make_caster<std::string> caster;
    if (!caster.load(value, true)) {
        wrongType(p, value, PyUnicode_Check(value.ptr()) ? "a str that UTF-8 can encode" : nullptr);
    }
    std::string text = py::detail::cast_op<std::string>(std::move(caster));
    // The session would see the text only up to the NUL (a log path cut
    // short, a name that ends early).
    if (text.find('\0') != std::string::npos) {
        throw py::value_error(std::string("init(): ") + p.name + " must not contain a NUL character");
    }
    return text;
}

bool initBool(const InitParam& p, const py::handle& value) {
    py::detail::make_caster<bool> caster;
    if (!caster.load(value, true)) wrongType(p, value);
    return py::detail::cast_op<bool>(std::move(caster));
}

int32_t initPeriod(const InitParam& p, const py::handle& value) {
    py::detail::make_caster<int32_t> caster;
    if (!caster.load(value, true)) {
        PyErr_Clear();
        if (PyLong_Check(value.ptr())) {
            throw py::type_error(std::string("init(): ") + p.name +
                                 " must fit a 32-bit int (milliseconds, 0 to 2147483647), got " +
                                 std::string(py::str(value)));
        }
        wrongType(p, value, "int (milliseconds)");
    }
    const int32_t ms = py::detail::cast_op<int32_t>(std::move(caster));
    if (ms < 0) {
        throw py::value_error(std::string("init(): ") + p.name + " must not be negative (milliseconds, 0 to " +
                              "2147483647; 0 turns it off), got " + std::to_string(ms));
    }
    return ms;
}

template <typename Enum>
Enum initEnum(const InitParam& p, const py::handle& value, const char* example) {
    py::detail::make_caster<Enum> caster;
    if (!caster.load(value, true)) wrongType(p, value, example);
    return py::detail::cast_op<Enum>(std::move(caster));
}

vexol::InitOptions parseInitArgs(const py::args& args, const py::kwargs& kwargs, bool& enable_profiling,
                                 bool& enable_perf_scope, vexol::ProfilingEngine& requested) {
    std::array<py::handle, kInitParams.size()> given{};
    if (args.size() > given.size()) {
        throw py::type_error("init() takes at most " + std::to_string(given.size()) + " positional arguments (" +
                             std::to_string(args.size()) + " given)");
    }
    for (size_t i = 0; i < args.size(); ++i) given[i] = args[i];
    for (auto [key, value] : kwargs) {
        const std::string name = py::str(key);
        size_t i = 0;
        while (i < kInitParams.size() && name != kInitParams[i].name) ++i;
        if (i == kInitParams.size()) {
            std::string known;
            for (const auto& p : kInitParams) known += std::string(known.empty() ? "" : ", ") + p.name;
            throw py::type_error("init() got an unexpected keyword argument '" + name + "' (it takes " + known +
                                 ")");
        }
        if (given[i]) throw py::type_error("init() got multiple values for argument '" + name + "'");
        given[i] = value;
    }
    if (!given[0]) throw py::type_error("init() missing required argument 'app_name' (str)");

    vexol::InitOptions opts;
    const auto& P = kInitParams;
    opts.app_name = initString(P[0], given[0]);
    if (given[1]) opts.log_path = initString(P[1], given[1]);
    if (given[2]) opts.sampling_auto_start = initBool(P[2], given[2]);
    if (given[3]) opts.system_sample_rate_ms = initPeriod(P[3], given[3]);
    if (given[4]) opts.kernel_sample_rate_ms = initPeriod(P[4], given[4]);
    if (given[5]) {
        opts.backend = initEnum<vexol::BackendKind>(P[5], given[5], "BackendKind (such as BackendKind.Auto)");
    }
    if (given[6]) opts.enable_kernel_details = initBool(P[6], given[6]);
    if (given[7]) opts.enable_debug_output = initBool(P[7], given[7]);
    enable_profiling = given[8] ? initBool(P[8], given[8]) : true;
    if (given[9]) opts.enable_stack_trace = initBool(P[9], given[9]);
    enable_perf_scope = given[10] ? initBool(P[10], given[10]) : false;
    requested = given[11] ? initEnum<vexol::ProfilingEngine>(P[11], given[11],
                                                            "ProfilingEngine (such as ProfilingEngine.PcSampling)")
                          : vexol::ProfilingEngine::PcSampling;
    if (given[12]) opts.record_launch_api_events = initBool(P[12], given[12]);
    return opts;
}

}  // namespace

PYBIND11_MODULE(_vexol_client, m) {
    m.doc() = "VEXOL Internal C++ Binding";

    if (g_taskScopes == nullptr) {
        g_taskScopes = PyContextVar_New("vexol_task_scopes", nullptr);
        if (g_taskScopes == nullptr) throw py::error_already_set();
    }
    m.attr("_task_scopes") = py::reinterpret_borrow<py::object>(g_taskScopes);
    vexol::setTaskScopeSource(&runningTaskScopes);

    // Registration order matters: both enumerations export a member called
    // None, and the module attribute must end up as ProfilingEngine.None.
    py::enum_<vexol::BackendKind>(m, "BackendKind")
        .value("Auto", vexol::BackendKind::Auto)
        .value("Nvidia", vexol::BackendKind::Nvidia)
        .value("Amd", vexol::BackendKind::Amd)
        .value("None", vexol::BackendKind::None)
        .export_values();

    py::enum_<vexol::ProfilingEngine>(m, "ProfilingEngine")
        .value("None", vexol::ProfilingEngine::None)
        .value("PcSampling", vexol::ProfilingEngine::PcSampling)
        .value("SassMetrics", vexol::ProfilingEngine::SassMetrics)
        .value("RangeProfiler", vexol::ProfilingEngine::RangeProfiler)
        .export_values();

    py::class_<vexol::InitOptions>(m, "InitOptions")
        .def(py::init<>())
        .def_readwrite("app_name", &vexol::InitOptions::app_name)
        .def_readwrite("log_path", &vexol::InitOptions::log_path)
        .def_readwrite("sampling_auto_start", &vexol::InitOptions::sampling_auto_start)
        .def_readwrite("system_sample_rate_ms", &vexol::InitOptions::system_sample_rate_ms)
        .def_readwrite("kernel_sample_rate_ms", &vexol::InitOptions::kernel_sample_rate_ms)
        .def_readwrite("backend", &vexol::InitOptions::backend)
        .def_readwrite("enable_kernel_details", &vexol::InitOptions::enable_kernel_details)
        .def_readwrite("enable_debug_output", &vexol::InitOptions::enable_debug_output)
        .def_readwrite("enable_stack_trace", &vexol::InitOptions::enable_stack_trace)
        .def_readwrite("profiling_engine", &vexol::InitOptions::profiling_engine)
        .def_readwrite("record_launch_api_events", &vexol::InitOptions::record_launch_api_events);

    {
        // init writes its own signature line: its parameters are parsed by hand.
        py::options own_signature;
        own_signature.disable_function_signatures();
        m.def(
            "init",
            [](const py::args& args, const py::kwargs& kwargs) {
                bool enable_profiling = true;
                bool enable_perf_scope = false;
                vexol::ProfilingEngine requested = vexol::ProfilingEngine::PcSampling;
                vexol::InitOptions opts =
                    parseInitArgs(args, kwargs, enable_profiling, enable_perf_scope, requested);
                opts.profiling_engine = effectiveEngine(requested, enable_profiling, enable_perf_scope);
                py::gil_scoped_release unlocked;  // closes an open session first
                return vexol::init(opts);
            },
            kInitDoc);
    }

    m.def(
        "system_start", [](std::string name) { vexol::systemStart(std::move(name)); },
        "Write a system_start marker with this name.", py::arg("name") = "system",
        py::call_guard<py::gil_scoped_release>());
    m.def(
        "system_stop", [](std::string name) { vexol::systemStop(std::move(name)); },
        "Write a system_stop marker with this name.", py::arg("name") = "system",
        py::call_guard<py::gil_scoped_release>());
    m.def(
        "shutdown", [] { vexol::shutdown(); },
        "Close the monitoring session; does nothing without one.",
        py::call_guard<py::gil_scoped_release>());

    bindGuardedCall<vexol::PortableScope>(m, "_ScopedCall", "scoped function");
    bindGuardedCall<vexol::PortableRange>(m, "_RangedCall", "GPU-timed function");

    py::class_<ScopeObject> scope(m, "Scope",
                                  "A named user scope: 'with Scope(\"step\"):' or '@Scope(\"step\")'. It may "
                                  "end on another thread than it began on; only its own entry ends.");
    scope.def(py::init<std::string, std::string>(), py::arg("name"), py::arg("tag") = "");
    bindGuardMethods<vexol::PortableScope>(
        scope, "Scope",
        "Use the scope as a decorator: every call of the function runs inside a scope with this name and tag.");

    py::class_<RangeObject> range(
        m, "range",
        "A GPU-timed range on the default stream: 'with range(\"forward\"):' or '@range(\"forward\")'. Its "
        "scope_begin/scope_end records carry the time the GPU took between its start and its end.");
    range.def(py::init([](std::string name) { return std::make_unique<RangeObject>(std::move(name), ""); }),
              py::arg("name"));
    bindGuardMethods<vexol::PortableRange>(
        range, "range", "Use the range as a decorator: every call of the function is timed as a range of its own.");
}
