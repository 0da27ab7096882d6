#!/usr/bin/env bash
# Builds vexol's self-contained manylinux wheel, the same way each time:
#   1. `python -m build --wheel` in an isolated build environment (CUDA's
#      headers from the toolkit, or from the pip build requirements where
#      there is none), in a fresh build directory;
#   2. `auditwheel repair`, which copies the native libraries the package
#      links (libunwind, ISA-L) into the wheel and tags it manylinux. No
#      NVIDIA library is ever bundled: libvexol links none, and the driver,
#      runtime, CUPTI and NVML are excluded by name should anything pull one
#      in; the application's own copies are used at run time.
#
#   scripts/build-wheel.sh [OUT_DIR]     (default: dist; prints the wheel's path)
#
# The build tools (build, auditwheel, patchelf) come from .venv, which
# scripts/install-deps.sh sets up.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "${1:-dist}" && cd "${1:-dist}" && pwd)
venv=$PWD/.venv
[ -x "$venv/bin/python" ] || { echo "build-wheel: no .venv (run scripts/install-deps.sh)" >&2; exit 1; }
# auditwheel runs patchelf from PATH.
export PATH="$venv/bin:$PATH"
# The build environment gets the tested versions too.
[ -f constraints.txt ] && export PIP_CONSTRAINT=$PWD/constraints.txt

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$venv/bin/python" -m build --wheel --outdir "$work/raw" -C build-dir="$work/build" . >"$work/build.log" 2>&1 \
  || { cat "$work/build.log" >&2; echo "build-wheel: the wheel build failed" >&2; exit 1; }
raw=$(ls "$work"/raw/vexol-*.whl)

excluded=()
for lib in libcuda.so.1 libcudart.so.13 libcupti.so.13 libnvidia-ml.so.1; do
  excluded+=(--exclude "$lib")
done
"$venv/bin/python" -m auditwheel repair "${excluded[@]}" -w "$work/repaired" "$raw" >"$work/repair.log" 2>&1 \
  || { cat "$work/repair.log" >&2; echo "build-wheel: auditwheel repair failed" >&2; exit 1; }
wheel=$(ls "$work"/repaired/vexol-*.whl)
rm -f "$out/$(basename "$wheel")"
mv "$wheel" "$out/"
echo "$out/$(basename "$wheel")"
