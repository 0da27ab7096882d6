"""The native reader of the channel files gives the tables DuckDB's JSON
reader gives, line case by line case, and leaves to DuckDB every file it
does not read exactly as DuckDB would; the reports are the same with it and
without it."""

from __future__ import annotations

import gzip
import json
import os

import pytest

from report_fixtures import Session, device_sample, write_logs
from vexol_report import engine, files, records

fastread = pytest.importorskip("_vexol_fastread", reason="the native reader is not built")

KERNEL = ('{"type":"kernel_event","pid":4242,"app":"train","session_id":"s1","name":"gemm","platform":"cuda",'
          '"has_details":true,"device_id":"0","stream_id":"7","stack_trace":"main|step|launch",'
          '"user_scope":"train|gemm","scope_depth":1,"start_ns":100,"end_ns":350,"api_start_ns":90,'
          '"api_exit_ns":95,"grid":"(4,1,1)","block":"(256,1,1)","dyn_shared_bytes":0,"num_regs":64,'
          '"static_shared_bytes":0,"local_bytes":0,"occupancy":0.5,"reg_occupancy":0.25,'
          '"limiting_resource":"registers","max_active_blocks":2,"corr_id":11,"extra":{"a":[1,2.5e3,{"b":null}]}}')
SCOPE = ('{"type":"scope_begin","pid":4242,"app":"train","session_id":"s1","name":"step","tag":"t","ts_ns":5,'
         '"user_scope":"train|step","scope_depth":1,"host":{"cpu_pct":12.5,"ram_used_mib":20480,'
         '"ram_total_mib":24105,"swap_mib":0},"devices":[]}')


def kernel(**changes) -> str:
    rec = json.loads(KERNEL)
    rec.update(changes)
    return json.dumps({k: v for k, v in rec.items() if v is not ...}, ensure_ascii=False, separators=(",", ":"))


# (case, channel, file text, whether the native reader takes the file)
CASES = [
    ("plain records", "device", KERNEL + "\n" + kernel(name="relu", corr_id=12) + "\n", True),
    ("escapes", "device", KERNEL.replace('"gemm"', r'"a\"b\\c\/d\n\t\u00e9\ud83d\ude00\b\f\r"') + "\n", True),
    ("raw unicode", "device", kernel(name="ядро_ü_😀", user_scope="учёба|шаг") + "\n", True),
    ("nulls and missing fields", "device",
     kernel(name=None, occupancy=None, grid=..., stack_trace=..., has_details=None) + "\n", True),
    ("empty lines and no final newline", "device", "\n" + KERNEL + "\n\n" + kernel(corr_id=3), True),
    ("numbers of every shape", "device", "\n".join([
        kernel(occupancy=5), kernel(occupancy=1e-3), kernel(occupancy=2.5e2), kernel(occupancy=0.1),
        kernel(occupancy=-0.0), kernel(pid=-7), kernel(corr_id=9223372036854775807),
        kernel(start_ns=-9223372036854775808), kernel(has_details=False)]) + "\n", True),
    ("spaces around tokens", "device", KERNEL.replace(':', ' : ').replace(',"', ' , "') + "\n", True),
    ("host samples and empty device lists", "scope", "\n".join([
        SCOPE, SCOPE.replace('{"cpu_pct":12.5,', '{"cpu_pct":7,'),
        SCOPE.replace('"host":{"cpu_pct":12.5,"ram_used_mib":20480,"ram_total_mib":24105,"swap_mib":0}', '"host":{}'),
        SCOPE.replace('"host":{"cpu_pct":12.5,"ram_used_mib":20480,"ram_total_mib":24105,"swap_mib":0}', '"host":null'),
        SCOPE.replace('"devices":[]', '"devices":null')]) + "\n", True),
    ("device samples and static devices read by DuckDB", "scope", "\n".join([
        SCOPE, SCOPE.replace('"devices":[]', '"devices":' + json.dumps([device_sample(util=40)])),
        '{"type":"init","pid":1,"app":"a","session_id":"s1","ts_ns":1,"devices":[],'
        '"cuda_static_devices":[{"id":0,"name":"H100","multi_processor_count":132}]}']) + "\n", True),
    ("a number as a string", "device", KERNEL + "\n" + kernel(pid="42") + "\n", False),
    ("a big unsigned integer", "device", kernel(corr_id=18446744073709551615) + "\n", False),
    ("an integer written with an exponent", "device", KERNEL.replace('"start_ns":100', '"start_ns":1e2') + "\n",
     False),
    ("a fraction in an integer field", "device", kernel(scope_depth=1.5) + "\n", False),
    ("a negative zero", "device", KERNEL.replace('"pid":4242', '"pid":-0') + "\n", False),
    ("text fields holding integers", "device", "\n".join([
        kernel(device_id=0), kernel(stream_id=18446744073709551615), kernel(name=-9223372036854775808)]) + "\n",
     True),
    ("profile samples with a numeric device id", "scope", "\n".join([
        '{"type":"profile_sample","pid":1,"app":"a","session_id":"s1","ts_ns":9,"device_id":3,"corr_id":4,'
        '"sample_kind":"pc_sampling","sample_count":5,"stall_reason":7,"reason_name":"Stall_7",'
        '"source_file":"k.cu","function_name":"gemm","source_line":12}',
        '{"type":"profile_sample","pid":1,"app":"a","session_id":"s1","ts_ns":9,"device_id":0,"corr_id":4,'
        '"sample_kind":"sass","metric_name":"inst_executed","metric_value":18446744073709551615,'
        '"pc_offset":"0xff","source_file":"","function_name":"","source_line":0}']) + "\n", True),
    ("a text field holding a fraction", "device", kernel(device_id=0.5) + "\n", False),
    ("a text field holding a negative zero", "device", KERNEL.replace('"device_id":"0"', '"device_id":-0') + "\n",
     False),
    ("a text field holding an integer past 64 bits", "device", kernel(device_id=-9223372036854775809) + "\n",
     False),
    ("a duplicate key", "device", KERNEL.replace('"pid":4242', '"pid":4242,"pid":1') + "\n", False),
    ("a key in other case", "device", KERNEL.replace('"pid":4242', '"PID":4242') + "\n", False),
    ("an escaped key", "device", KERNEL.replace('"pid"', r'"p\u0069d"') + "\n", False),
    ("a damaged line", "device", KERNEL + "\n" + KERNEL[:-30] + "\n" + KERNEL + "\n", False),
    ("text after the record", "device", KERNEL + " x\n", False),
    ("a lone surrogate", "device", KERNEL.replace('"gemm"', r'"g\ud83d"') + "\n", False),
    ("an escaped NUL", "device", KERNEL.replace('"gemm"', r'"g\u0000"') + "\n", False),
    ("a line that is not an object", "device", KERNEL + "\n[1,2]\n", False),
    ("invalid UTF-8", "device", None, False),
    ("CRLF line ends", "device", KERNEL + "\r\n" + KERNEL + "\r\n", True),
    ("a host that is not an object", "scope", SCOPE.replace('"host":{', '"host":[{').replace('},"devices"', '}],"devices"') + "\n",
     False),
]


def _write(tmp_path, channel: str, text: str | None, gz: bool = False) -> str:
    base = os.path.join(str(tmp_path), "run")
    path = f"{base}.{channel}.1.log.gz" if gz else f"{base}.{channel}.log"
    data = text.encode() if text is not None else (KERNEL.replace('"gemm"', '"g\xff"').encode("latin-1") + b"\n")
    with (gzip.open(path, "wb") if gz else open(path, "wb")) as f:
        f.write(data)
    return base


def _table(tmp_path, base: str, channel: str, native: bool, stacks: bool, monkeypatch) -> tuple[list, list]:
    """The raw table of the channel as read with or without the native reader,
    and which files the native reader took."""
    monkeypatch.setattr(engine, "_fastread", fastread if native else None)
    problems: list = []
    diag = records.Diagnostics(lambda *a: problems.append(a))
    src = engine.Source(prefix=base)
    listings = files.Listings()
    for c in files.CHANNELS:
        src.files[c] = files.scan_channel(base, c, listings)[0]
    taken = []
    real = engine.Store._read_native

    def spy(self, table, e, cols):
        ok = real(self, table, e, cols)
        taken.append(ok)
        return ok

    monkeypatch.setattr(engine.Store, "_read_native", spy)
    with engine.Store([src], diag, threads=2, stacks=stacks) as store:
        store.read_once()
        table = "raw_device" if channel == "device" else "raw_scope"
        rows = store.con.execute(f"SELECT * FROM {table}").fetchall()
    # A file cleaned line by line is read from a copy in a temporary directory of the store's own.
    rows = [r[:-1] + (os.path.basename(r[-1]),) for r in rows]
    return sorted(rows, key=repr), taken


@pytest.mark.parametrize("case,channel,text,taken", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gzip"])
def test_native_rows_equal_duckdb_rows(tmp_path, monkeypatch, case, channel, text, taken, gz):
    base = _write(tmp_path, channel, text, gz)
    stacks = case != "plain records"  # the innermost frame alone when stacks are not kept
    expected, _ = _table(tmp_path, base, channel, False, stacks, monkeypatch)
    got, native = _table(tmp_path, base, channel, True, stacks, monkeypatch)
    assert got == expected
    assert native[0] is taken  # the case's file is the first one read


def _rich_sessions():
    s = Session(app="train").init(devices=[device_sample()], live=[device_sample(util=10)])
    s.scope("train", 0, 900_000)
    s.scope("step", 10, 400_000, parents=("train",), tag="step=0")
    for i in range(40):
        s.kernel(f"k{i % 3}", 100 + i * 9_000, 4_000 + i, scope=("train", "step"), occupancy=0.5,
                 limiting="registers", grid=(4 + i, 1, 1))
    s.memcpy(500_000, 3_000, 1 << 20)
    s.memcpy(510_000, 2_000, 4096, kind="DtoH", src="Device", dst="Pageable")
    s.memcpy(520_000, 100, 64, memset=True)
    s.system_sample(600_000, [device_sample(util=80, used=1000)])
    s.stall("long_scoreboard", 5)
    s.shutdown(1_000_000)
    return [s]


@pytest.mark.parametrize("argv", [["--format", "json"], ["--format", "csv"], ["trace", "-o", "{out}"]],
                         ids=["json", "csv", "trace"])
@pytest.mark.parametrize("rotated", [None, {"device": [20], "scope": [2]}], ids=["plain", "rotated"])
def test_reports_are_the_same_with_and_without_the_native_reader(tmp_path, monkeypatch, run_report, argv, rotated):
    base = write_logs(tmp_path, _rich_sessions(), rotated=rotated)
    outputs = []
    for native in (True, False):
        monkeypatch.setattr(engine, "_fastread", fastread if native else None)
        out_file = tmp_path / f"trace-{native}.json.gz"
        args = [a.replace("{out}", str(out_file)) for a in argv]
        if args[0] == "trace":
            status, out, err = run_report("trace", base, *args[1:])
            with gzip.open(out_file, "rt") as f:
                out = f.read()
        else:
            status, out, err = run_report(base, *args)
        assert status == 0, err
        outputs.append(out)
    assert outputs[0] == outputs[1]
