"""Launch calls and kernel names: a graph launch is one call for several
kernels; names are shown demangled, whole where there is room."""

from __future__ import annotations

from report_fixtures import json_report as _json, Session, write_logs

# void at::native::vectorized_elementwise_kernel<4, at::native::FillFunctor<float>, std::array<char*, 1ul> >(
#   int, at::native::FillFunctor<float>, std::array<char*, 1ul>)
TORCH_FILL = "_ZN2at6native29vectorized_elementwise_kernelILi4ENS0_11FillFunctorIfEESt5arrayIPcLm1EEEEviT0_T1_"


def _graph_session() -> Session:
    """Three graph launches of two adam_update kernels each (one corr_id, one
    1000 ns call per graph) and ten plain launches of a short kernel."""
    s = Session().init()
    for i in range(3):
        t = 10_000 * (i + 1)
        corr = 900 + i
        for j in range(2):
            s.kernel("adam_update", t + 2_000 + 300 * j, 200, corr=corr, api=(t, t + 1_000))
    for i in range(10):
        s.kernel("relu", 50_000 + 1_000 * i, 100)  # 400 ns calls for 100 ns kernels
    return s.shutdown(100_000)


def test_a_graph_launch_is_one_call_however_many_kernels_it_starts(tmp_path, run_report):
    report = _json(run_report, write_logs(tmp_path, [_graph_session()]))
    launch = {r["Name"]: r for r in report["tables"]["launch"]["rows"]}
    adam = launch["adam_update"]
    assert (adam["Launch Calls"], adam["Kernels"], adam["API Total (ns)"], adam["API Avg (ns)"]) == (3, 6, 3000, 1000)
    assert adam["Graph"].startswith("yes") and adam["Shorter Than Launch"] == 0
    relu = launch["relu"]
    assert (relu["Launch Calls"], relu["Kernels"], relu["API Total (ns)"], relu["Graph"]) == (10, 10, 4000, "")
    # The advice to use CUDA graphs names only kernels not launched as a graph.
    advice = [f["Finding"] for f in report["tables"]["findings"]["rows"] if "CUDA graph" in f["Finding"]]
    assert advice and all("adam_update" not in f for f in advice) and "`relu`" in advice[0]


def test_kernel_names_are_demangled_whole_in_json_and_short_in_tables(tmp_path, run_report):
    s = Session().init()
    s.kernel(TORCH_FILL, 0, 1_000)
    s.kernel("plain_c_kernel", 2_000, 1_000)
    base = write_logs(tmp_path, [s.shutdown(5_000)])
    full = ("void at::native::vectorized_elementwise_kernel<4, at::native::FillFunctor<float>, "
            "std::array<char*, 1ul> >(int, at::native::FillFunctor<float>, std::array<char*, 1ul>)")
    report = _json(run_report, base)
    for key in ("kernels", "gridfill", "launch"):
        assert {r["Name"] for r in report["tables"][key]["rows"]} == {full, "plain_c_kernel"}, key
    status, out, _ = run_report(base, "--table", "kernels")
    assert status == 0
    assert "at::native::vectorized_elementwise_kernel<…>" in out and "FillFunctor" not in out
    status, out, _ = run_report(base, "--table", "kernels", "--format", "csv")
    assert full in out
    # The log keeps the name as the GPU gave it.
    with open(tmp_path / "run.device.log") as f:
        assert TORCH_FILL in f.read()


# vectorized_elementwise_kernel<4, at::native::CUDAFunctorOnSelf_add<float>, std::array<char*, 2ul>, false>
TORCH_ADD = "_ZN2at6native29vectorized_elementwise_kernelILi4ENS0_21CUDAFunctorOnSelf_addIfEESt5arrayIPcLm2EELb0EEEviT0_T1_"


def test_a_graph_of_two_kernels_names_its_calls_once_and_both_kernels_apart(tmp_path, run_report):
    # Torch's graph replay: a fill and an add (instances of one template) under one corr_id per replay.
    s = Session().init()
    for i in range(3):
        t = 10_000 * (i + 1)
        for j, name in enumerate((TORCH_FILL, TORCH_ADD)):
            s.kernel(name, t + 2_000 + 300 * j, 200, corr=900 + i, api=(t, t + 1_000 + 10 * i))
    base = write_logs(tmp_path, [s.shutdown(100_000)])
    launch = _json(run_report, base)["tables"]["launch"]["rows"]
    assert sorted((r["Launch Calls"], r["Kernels"], r["API Total (ns)"], r["API Med (ns)"]) for r in launch) == \
        [(0, 3, 0, None), (3, 3, 3030, 1010.0)]
    status, out, _ = run_report(base, "--table", "kernels")
    assert status == 0
    # Each keeps the template arguments that tell it apart (cut at the table's 72 characters).
    assert "at::native::vectorized_elementwise_kernel<4, at::native::FillFunctor<…>" in out
    assert "at::native::vectorized_elementwise_kernel<4, at::native::CUDAFunctorOnS…" in out
