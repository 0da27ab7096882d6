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
cmake -S "$repo/tests/install/consumer" -B "$work/pkg" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/pkg" -j "$jobs"
"$work/pkg/vexol_consumer" "$work/pkg_run"
# The installed consumer must run against the installed library.
# (grep reads all of ldd's output: with -q it could stop early and, under
# pipefail, ldd's broken pipe would fail the check.)
ldd "$work/pkg/vexol_consumer" | grep "$work/prefix/.*libvexol" >/dev/null \
  || { echo "consumer does not use the installed libvexol" >&2; ldd "$work/pkg/vexol_consumer" >&2; exit 1; }
echo "install test: ok"
