"""Frequent kernel sequences: the same kernels one after another on a
stream, again and again, are candidates for one fused kernel or one CUDA
graph (the kernel patterns of a trace analysis)."""

from __future__ import annotations

from .analyses import rows

LENGTH = 3      # kernels in a sequence
MIN_RUNS = 10   # a sequence that runs this often is a finding

# Every run of LENGTH consecutive kernels on a stream, counted per process;
# sequences of one kernel name only are left out (a loop, not a pattern).
SEQUENCES = """
WITH k AS (
  SELECT sid, device, stream, name AS n1, lead(name, 1) OVER w AS n2, lead(name, 2) OVER w AS n3
  FROM ops WHERE kind = 'kernel'
  WINDOW w AS (PARTITION BY sid, device, stream ORDER BY start_ns, end_ns))
SELECT * FROM (
  SELECT sid, device, stream, n1, n2, n3, count(*) AS n
  FROM k WHERE n3 IS NOT NULL AND NOT (n1 = n2 AND n2 = n3)
  GROUP BY sid, device, stream, n1, n2, n3) runs
WHERE n >= $min_runs"""


def frequent(ctx) -> list[dict]:
    """The most frequent sequence of each process (ties: by stream, then names)."""
    best: dict[str, dict] = {}
    for r in rows(ctx.con, SEQUENCES.replace("$min_runs", str(MIN_RUNS))):
        key = (-r["n"], r["device"], r["stream"], r["n1"], r["n2"], r["n3"])
        if r["sid"] not in best or key < best[r["sid"]]["key"]:
            best[r["sid"]] = {"sid": r["sid"], "names": [r["n1"], r["n2"], r["n3"]], "n": r["n"],
                              "stream": f"device {r['device']} stream {r['stream']}", "threshold": MIN_RUNS,
                              "key": key}
    return sorted(best.values(), key=lambda p: ctx.order(p["sid"]))
