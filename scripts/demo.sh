#!/usr/bin/env bash
# Builds vexol and runs the demo: a small CUDA training job with NVTX ranges
# and no vexol code, monitored by vexol-run on the simulated CUDA stack
# (vexol-sim, with its simulated NVML for device telemetry), then the report
# of its logs: printed, and written as text and as an HTML page beside the logs.
#   scripts/demo.sh [LOG_DIR]     (default ./vexol-demo)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-vexol-demo}
bash scripts/install-deps.sh >/dev/null
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
# The demo, its runners, and the native log reader tools/vexol-report uses
# (without it the report reads the logs with DuckDB's slower JSON reader).
targets=(demo)
if cmake --build build/release --target help | grep '_vexol_fastread' >/dev/null; then targets+=(_vexol_fastread); fi
cmake --build build/release --target "${targets[@]}" -j "$(nproc)" >/dev/null
mkdir -p "$dir"
rm -f "$dir"/demo.{device,scope,system}.log
build/release/bin/vexol-sim -- \
  build/release/inject/vexol-run --log "$dir/demo" --details --engine pc-sampling -- \
  build/release/examples/demo
echo
tools/vexol-report "$dir/demo.log" --timeunit us | tee "$dir/report.txt"
tools/vexol-report html "$dir/demo.log" -o "$dir/report.html" >/dev/null
echo
echo "The report: $dir/report.txt (text) and $dir/report.html (open it in any browser; it needs no network)."
