#!/usr/bin/env bash
# Builds vexol and runs the demo: a small training job on a simulated GPU,
# monitored end to end, then the report of its logs.
#   scripts/demo.sh [LOG_DIR]     (default ./vexol-demo)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-vexol-demo}
bash scripts/install-deps.sh >/dev/null
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target demo -j "$(nproc)" >/dev/null
./build/release/examples/demo "$dir"
echo
PYTHONPATH=python .venv/bin/python -m vexol_report "$dir/demo.log"
