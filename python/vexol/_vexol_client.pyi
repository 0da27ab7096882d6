"""VEXOL Internal C++ Binding"""

from typing import Callable, ClassVar, ParamSpec, Self, TypeVar

_P = ParamSpec("_P")
_R = TypeVar("_R")

# Both enumerations also have a member called None (BackendKind value 3,
# ProfilingEngine value 0), and the module attribute None is
# ProfilingEngine's. A stub cannot spell that name; at run time reach it as
# getattr(ProfilingEngine, "None"), ProfilingEngine(0) or BackendKind(3).

class BackendKind:
    Auto: ClassVar[BackendKind]
    Nvidia: ClassVar[BackendKind]
    Amd: ClassVar[BackendKind]
    __members__: ClassVar[dict[str, BackendKind]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class ProfilingEngine:
    PcSampling: ClassVar[ProfilingEngine]
    SassMetrics: ClassVar[ProfilingEngine]
    RangeProfiler: ClassVar[ProfilingEngine]
    __members__: ClassVar[dict[str, ProfilingEngine]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

Auto: BackendKind
Nvidia: BackendKind
Amd: BackendKind
PcSampling: ProfilingEngine
SassMetrics: ProfilingEngine
RangeProfiler: ProfilingEngine

class InitOptions:
    """Session options. init() takes keyword arguments instead of this object."""

    app_name: str
    log_path: str
    sampling_auto_start: bool
    system_sample_rate_ms: int
    kernel_sample_rate_ms: int
    backend: BackendKind
    enable_kernel_details: bool
    enable_debug_output: bool
    enable_stack_trace: bool
    profiling_engine: ProfilingEngine
    record_launch_api_events: bool
    def __init__(self) -> None: ...

def init(
    app_name: str,
    log_path: str = "",
    sampling_auto_start: bool = False,
    system_sample_rate_ms: int = 0,
    kernel_sample_rate_ms: int = 0,
    backend: BackendKind = ...,
    enable_kernel_details: bool = False,
    enable_debug_output: bool = False,
    enable_profiling: bool = True,
    enable_stack_trace: bool = True,
    enable_perf_scope: bool = False,
    profiling_engine: ProfilingEngine = ...,
    record_launch_api_events: bool = False,
) -> bool:
    """Open a monitoring session (closing any open one first).

    With profiling_engine left at PcSampling, enable_profiling=False selects no
    engine and enable_perf_scope=True selects RangeProfiler; any other engine
    is used as given. The two periods are milliseconds, 0 or more. Returns
    True when the session started; a wrong argument raises TypeError or
    ValueError naming it. help(init) describes every argument.
    """

def system_start(name: str = "system") -> None:
    """Write a system_start marker with this name."""

def system_stop(name: str = "system") -> None:
    """Write a system_stop marker with this name."""

def shutdown() -> None:
    """Close the monitoring session; does nothing without one."""

class Scope:
    """A named user scope: `with Scope("step"):` or `@Scope("step")`.

    It may end on another thread than it began on: only its own entry ends.
    """

    def __init__(self, name: str, tag: str = "") -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None: ...
    def __call__(self, fn: Callable[_P, _R]) -> Callable[_P, _R]:
        """Decorate a plain function: every call runs inside a scope with this name and tag."""

class range:
    """A GPU-timed range on the default stream: `with range("fwd"):` or `@range("fwd")`."""

    def __init__(self, name: str) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None: ...
    def __call__(self, fn: Callable[_P, _R]) -> Callable[_P, _R]:
        """Decorate a plain function: every call is timed as a range of its own."""
