// The Python face of the session API: option enumerations, InitOptions, init,
// the system markers, shutdown and the Scope context manager.
//
// Every call into the session API runs without the GIL. A scope's end may
// synchronise the device and wait for the collector, and shutdown waits for
// other threads' scopes: work on those paths (a stream host function, a log
// consumer, another Python thread's scope) may need the GIL to finish. The
// session API never calls back into Python. Python objects are only touched
// with the GIL held.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>

#include "core/monitor_types.h"
#include "core/vexol.h"

namespace py = pybind11;

// The object behind a Python Scope. `monitor` holds the open scope while a
// `with` block runs; dropping it (on __exit__, or when the Python object is
// collected while still entered) records the scope's end.
namespace {

bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Opens a scope without the GIL. Called with the GIL held.
std::unique_ptr<vexol::ScopedMonitor> beginScope(std::string name, std::string tag) {
    py::gil_scoped_release unlocked;
    return std::make_unique<vexol::ScopedMonitor>(std::move(name), std::move(tag));
}

// Ends a scope without the GIL when this thread holds it and may let it go
// (not while the interpreter is shutting down).
void endScope(std::unique_ptr<vexol::ScopedMonitor> scope) {
    if (!scope) return;
    if (PyGILState_Check() != 0 && !interpreterFinalizing()) {
        py::gil_scoped_release unlocked;
        scope.reset();
    } else {
        scope.reset();
    }
}

}  // namespace

class PyScope {
public:
    PyScope(std::string name, std::string tag) : name(std::move(name)), tag(std::move(tag)) {}
    ~PyScope() { endScope(std::move(monitor)); }
    PyScope(const PyScope&) = delete;
    PyScope& operator=(const PyScope&) = delete;

    // Both run with the GIL held, which guards `monitor`; it is let go only
    // around the session work.
    void enter() {
        // Entering an already entered object: the new scope begins before the
        // old one ends, so the old scope's end follows the new scope's begin.
        auto fresh = beginScope(name, tag);
        endScope(std::exchange(monitor, std::move(fresh)));
    }

    void exit() { endScope(std::move(monitor)); }

    std::string name;
    std::string tag;
    std::unique_ptr<vexol::ScopedMonitor> monitor;
};

namespace {

// What `@Scope("step")` returns: calls the wrapped function inside a scope of
// its own per call, so recursion and calls from several threads nest exactly
// like `with` blocks would. It is a descriptor so that decorated methods bind
// to their instance, and it carries a __dict__ so functools.update_wrapper can
// copy the wrapped function's name, docstring and __wrapped__ onto it.
class ScopedCall {
public:
    ScopedCall(std::string name, std::string tag, py::function fn)
        : name_(std::move(name)), tag_(std::move(tag)), fn_(std::move(fn)) {}

    py::object call(const py::args& args, const py::kwargs& kwargs) const {
        struct Ender {  // ends the scope however the call leaves
            std::unique_ptr<vexol::ScopedMonitor> scope;
            ~Ender() { endScope(std::move(scope)); }
        } open{beginScope(name_, tag_)};
        return fn_(*args, **kwargs);
    }

private:
    std::string name_;
    std::string tag_;
    py::function fn_;
};

// A coroutine or generator function returns before its body runs, so a scope
// around the call would measure nothing and mislabel whatever runs later.
void rejectDeferredBodies(const py::function& fn) {
    py::module_ inspect = py::module_::import("inspect");
    for (const char* probe : {"iscoroutinefunction", "isasyncgenfunction", "isgeneratorfunction"}) {
        if (inspect.attr(probe)(fn).cast<bool>()) {
            throw py::type_error(
                "Scope can only decorate plain functions: the body of a coroutine or "
                "generator function runs after the call has returned; use 'with Scope(...)' "
                "inside it instead");
        }
    }
}

vexol::ProfilingEngine effectiveEngine(vexol::ProfilingEngine requested, bool enable_profiling,
                                       bool enable_perf_scope) {
    // The two switches only refine the default engine; an explicit choice wins.
    if (requested != vexol::ProfilingEngine::PcSampling) return requested;
    if (!enable_profiling) return vexol::ProfilingEngine::None;
    if (enable_perf_scope) return vexol::ProfilingEngine::RangeProfiler;
    return vexol::ProfilingEngine::PcSampling;
}

}  // namespace

PYBIND11_MODULE(_vexol_client, m) {
    m.doc() = "VEXOL Internal C++ Binding";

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
        .def_readwrite("profiling_engine", &vexol::InitOptions::profiling_engine);

    m.def(
        "init",
        [](const std::string& app_name, const std::string& log_path, bool sampling_auto_start,
           int32_t system_sample_rate_ms, int32_t kernel_sample_rate_ms, vexol::BackendKind backend,
           bool enable_kernel_details, bool enable_debug_output, bool enable_profiling,
           bool enable_stack_trace, bool enable_perf_scope,
           vexol::ProfilingEngine profiling_engine) {
            vexol::InitOptions opts;
            opts.app_name = app_name;
            opts.log_path = log_path;
            opts.system_sample_rate_ms = system_sample_rate_ms;
            opts.kernel_sample_rate_ms = kernel_sample_rate_ms;
            opts.backend = backend;
            opts.sampling_auto_start = sampling_auto_start;
            opts.enable_kernel_details = enable_kernel_details;
            opts.enable_debug_output = enable_debug_output;
            opts.enable_stack_trace = enable_stack_trace;
            opts.profiling_engine =
                effectiveEngine(profiling_engine, enable_profiling, enable_perf_scope);
            py::gil_scoped_release unlocked;  // closes an open session first
            return vexol::init(opts);
        },
        "Open a monitoring session (closing any open one first). Returns True when the "
        "session started.",
        py::arg("app_name"), py::arg("log_path") = "", py::arg("sampling_auto_start") = false,
        py::arg("system_sample_rate_ms") = 0, py::arg("kernel_sample_rate_ms") = 0,
        py::arg("backend") = vexol::BackendKind::Auto, py::arg("enable_kernel_details") = false,
        py::arg("enable_debug_output") = false, py::arg("enable_profiling") = true,
        py::arg("enable_stack_trace") = true, py::arg("enable_perf_scope") = false,
        py::arg("profiling_engine") = vexol::ProfilingEngine::PcSampling);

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

    py::class_<ScopedCall>(m, "_ScopedCall", py::dynamic_attr())
        .def("__call__", &ScopedCall::call)
        .def(
            "__get__",
            [](py::object self, py::object instance, py::object /*owner*/) {
                if (instance.is_none()) return self;
                return py::module_::import("types").attr("MethodType")(self, instance);
            },
            py::arg("instance"), py::arg("owner") = py::none())
        // Pickled by reference, like the function it stands in for, so that
        // decorated functions can still be handed to worker processes.
        .def("__reduce__", [](py::object self) -> py::object {
            if (!py::hasattr(self, "__qualname__")) throw py::type_error("cannot pickle this scoped callable");
            return self.attr("__qualname__");
        })
        .def("__repr__", [](py::object self) {
            py::object label = py::getattr(self, "__qualname__", py::repr(self.attr("__wrapped__")));
            return py::str("<scoped function {}>").format(label);
        });

    py::class_<PyScope>(m, "Scope")
        .def(py::init<std::string, std::string>(), py::arg("name"), py::arg("tag") = "")
        .def("__enter__",
             [](py::object self) {
                 self.cast<PyScope&>().enter();
                 return self;
             })
        .def(
            "__exit__",
            [](PyScope& self, const py::object&, const py::object&, const py::object&) {
                self.exit();
            },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"))
        .def(
            "__call__",
            [](const PyScope& self, const py::function& fn) {
                rejectDeferredBodies(fn);
                py::object wrapper = py::cast(ScopedCall(self.name, self.tag, fn));
                return py::module_::import("functools").attr("update_wrapper")(wrapper, fn);
            },
            "Use the scope as a decorator: every call of the function runs inside a scope "
            "with this name and tag.",
            py::arg("fn"));
}
