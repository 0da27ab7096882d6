#!/usr/bin/env bash
# Installs what building and testing vexol needs on a fresh Debian 12 machine
# (idempotent: only missing packages are installed). Creates .venv with
# Python 3.12 and the Python build and test packages.
set -euo pipefail
cd "$(dirname "$0")/.."

# chromium: the HTML report's test opens it in a real (headless) browser.
# openjdk-17-jre-headless: the Java runtime of vexol-report --engine spark (tested in CI).
pkgs=(build-essential cmake git pkg-config zlib1g-dev libgtest-dev libgmock-dev googletest
      libbenchmark-dev libboost-dev libunwind-dev libisal-dev chromium openjdk-17-jre-headless)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

if ! command -v nvcc >/dev/null 2>&1 && [ ! -d /usr/local/cuda ]; then
  echo "The CUDA toolkit (headers, libcudart, libcupti) is required; see README." >&2
  exit 1
fi

# Python 3.12: a pyenv-installed interpreter, else the system one if it is 3.12.
find_python312() {
  local root
  if command -v pyenv >/dev/null 2>&1; then
    root=$(pyenv root)
    for p in "$root"/versions/3.12*/bin/python3.12; do
      [ -x "$p" ] && { echo "$p"; return; }
    done
  fi
  for p in /root/.pyenv/versions/3.12*/bin/python3.12 python3.12; do
    command -v "$p" >/dev/null 2>&1 && { command -v "$p"; return; }
  done
  return 1
}
if [ ! -x .venv/bin/python ]; then
  py=$(find_python312) || { echo "Python 3.12 not found" >&2; exit 1; }
  "$py" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q "pybind11>=2.12" "scikit-build-core>=0.10" pytest "duckdb>=1.1"
# The HTML report's plots (the optional extra vexol[html]).
.venv/bin/python -m pip install -q "plotly>=5.20"
# vexol-report --engine spark (the optional extra vexol[spark]).
.venv/bin/python -m pip install -q "pyspark>=3.5" "sqlglot>=25"
# The tests of vexol-report trace --hta read its files with Holistic Trace Analysis.
.venv/bin/python -m pip install -q "HolisticTraceAnalysis>=0.5,<0.6"
# NVML's header (the toolkit ships none): the device-telemetry collector is
# compiled against it and reaches libnvidia-ml.so.1 at run time.
.venv/bin/python -m pip install -q "nvidia-nvml-dev>=12"
