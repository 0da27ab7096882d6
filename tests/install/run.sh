#!/usr/bin/env bash
# Builds and runs a small consumer of vexol twice: once with the library added
# as a subdirectory, once against the tree that build installs, found through
# find_package(vexol CONFIG). The library is compiled only once.
#   tests/install/run.sh [WORK_DIR]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$(mktemp -d)}
[ $# -ge 1 ] || trap 'rm -rf "$work"' EXIT
jobs=${VEXOL_JOBS:-2}

echo "== add_subdirectory"
cmake -S "$repo/tests/install/consumer" -B "$work/sub" -DVEXOL_SOURCE_DIR="$repo" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/sub" -j "$jobs"
"$work/sub/vexol_consumer" "$work/sub_run"

echo "== find_package(vexol CONFIG) from an installed tree"
cmake --install "$work/sub" --prefix "$work/prefix" >/dev/null
# Only the public headers are installed, with the two internal ones
# <vexol/sim.h> reaches; the pipeline's headers stay in the source tree.
extra=$(cd "$work/prefix/include" && find . -name '*.h' | sort | grep -vxE '\./vexol/[a-z_]+\.h|\./vexol/sim/device/simulated_device\.h|\./vexol/backends/nvidia/platform/gpu_platform\.h' || true)
[ -z "$extra" ] || { echo "internal headers installed:" >&2; echo "$extra" >&2; exit 1; }
cmake -S "$repo/tests/install/consumer" -B "$work/pkg" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/pkg" -j "$jobs"
"$work/pkg/vexol_consumer" "$work/pkg_run"
# The installed consumer must run against the installed library.
# (grep reads all of ldd's output: with -q it could stop early and, under
# pipefail, ldd's broken pipe would fail the check.)
ldd "$work/pkg/vexol_consumer" | grep "$work/prefix/.*libvexol" >/dev/null \
  || { echo "consumer does not use the installed libvexol" >&2; ldd "$work/pkg/vexol_consumer" >&2; exit 1; }

# Its private dependencies (libunwind, ISA-L's compressor) resolve at run time.
if ldd "$work/pkg/vexol_consumer" | grep "not found" >&2; then
  echo "the installed consumer misses a library" >&2; exit 1
fi

echo "== vexol-sim from the installed tree"
# The command puts the installed simulated stack first on the search path,
# passes the device count and returns the program's status.
sim="$work/prefix/bin/vexol-sim"
[ -x "$sim" ] || { echo "vexol-sim not installed" >&2; exit 1; }
[ -f "$work/prefix/lib/vexol/sim/libcupti.so.13" ] || { echo "simulated CUPTI not installed" >&2; exit 1; }
"$sim" -- ldd "$work/pkg/vexol_consumer" | grep "$work/prefix/lib/vexol/sim/libcudart.so.13" >/dev/null \
  || { echo "vexol-sim does not put the simulated stack first" >&2; "$sim" -- ldd "$work/pkg/vexol_consumer" >&2; exit 1; }
out=$("$sim" --devices 3 -- "$work/pkg/vexol_consumer" "$work/sim_run" real)
[ "$out" = "devices: 3" ] || { echo "program on vexol-sim printed: $out" >&2; exit 1; }
status=0
"$sim" -- sh -c 'exit 7' || status=$?
[ "$status" -eq 7 ] || { echo "vexol-sim returned $status for a program exiting with 7" >&2; exit 1; }
echo "install test: ok"
