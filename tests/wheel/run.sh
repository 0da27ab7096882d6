#!/usr/bin/env bash
# The wheel where its users are: a machine with no CUDA toolkit and none of
# the -dev packages' libraries, CUDA from NVIDIA's pip packages. Inside a
# private mount namespace that hides every /usr/local/cuda* directory it
#   1. builds the wheel with scripts/build-wheel.sh (CUDA's headers from pip);
#   2. hides libunwind's and ISA-L's system libraries too, installs the wheel
#      into a fresh venv and checks that every native library in it resolves
#      inside the wheel, and that its metadata carries pyproject's ranges;
#   3. with no CUDA library anywhere: a session runs whole and one diagnostic
#      says what was missing and where it was looked for;
#   4. with nvidia-cuda-runtime and nvidia-cuda-cupti installed: a session
#      uses the environment's CUPTI, the one the program loads too (a single
#      libcupti.so.13 in /proc/self/maps), vexol-run runs a program that makes
#      no CUDA call, and vexol-report reads the log;
#   5. vexol-sim -- vexol-run -- python: a Python program making CUDA calls on
#      the simulated stack, with vexol attached, shares its CUPTI with vexol
#      and its copies are recorded.
#
#   tests/wheel/run.sh [WORK_DIR]
# Needs .venv (scripts/install-deps.sh) and the Release build's vexol-sim
# (build/release/bin/vexol-sim, or VEXOL_SIM). Mount namespaces need root or
# unprivileged user namespaces; where neither is there the test says so and
# is skipped.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"
sim=${VEXOL_SIM:-$repo/build/release/bin/vexol-sim}

fail() { echo "wheel test: $*" >&2; exit 1; }

if [ "${VEXOL_WHEEL_HIDDEN:-}" != 1 ]; then
  [ $# -ge 1 ] || trap 'rm -rf "$work"' EXIT
  [ -x "$sim" ] || fail "vexol-sim not found at $sim (build the Release tree first)"
  if [ "$(id -u)" = 0 ]; then ns=(unshare -m --propagation private); else ns=(unshare -rm --propagation private); fi
  if ! "${ns[@]}" true 2>/dev/null; then
    echo "wheel test: skipped (no mount namespace can be made here)"
    exit 0
  fi
  start=$SECONDS
  "${ns[@]}" env VEXOL_WHEEL_HIDDEN=1 VEXOL_SIM="$sim" bash "$0" "$work"
  echo "wheel test: ok ($((SECONDS - start)) s)"
  exit 0
fi

# --- Inside the namespace ---------------------------------------------------
for dir in /usr/local/cuda*; do
  if [ -d "$dir" ] && [ ! -L "$dir" ]; then mount -t tmpfs none "$dir"; fi
done
python=$repo/.venv/bin/python
if "$python" -c 'import ctypes; ctypes.CDLL("libcudart.so.13")' 2>/dev/null; then
  fail "a CUDA runtime is still reachable with the toolkit hidden"
fi

echo "== the wheel, built without a CUDA toolkit"
wheel=$(bash "$repo/scripts/build-wheel.sh" "$work/dist")
echo "$wheel"

# The -dev packages' libraries are out of reach from here on.
for lib in libunwind libisal; do
  for file in /usr/lib/x86_64-linux-gnu/"$lib"*.so* /lib/x86_64-linux-gnu/"$lib"*.so*; do
    if [ -f "$file" ] && [ ! -L "$file" ]; then mount --bind /dev/null "$file"; fi
  done
done

echo "== installed into a fresh venv"
"$python" -m venv "$work/venv"
venv=$work/venv
constraints=()
[ -f "$repo/constraints.txt" ] && constraints=(-c "$repo/constraints.txt")
"$venv/bin/python" -m pip install -q "${constraints[@]}" "$wheel"
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
for lib in "$site"/vexol/*.so "$site"/_vexol_fastread*.so "$site"/vexol.libs/*.so*; do
  missing=$(ldd "$lib" | grep "not found" || true)
  [ -z "$missing" ] || fail "$lib: $missing"
done
for bundled in libunwind libisal; do
  resolved=$(ldd "$site/vexol/libvexol.so" | awk -v lib="$bundled" 'index($1, lib) == 1 { print $3 }')
  [ -n "$resolved" ] && [ "$(dirname "$(readlink -f "$resolved")")" = "$(readlink -f "$site/vexol.libs")" ] \
    || fail "libvexol does not use the wheel's $bundled: $(ldd "$site/vexol/libvexol.so")"
done
if ls "$site"/vexol.libs | grep -E 'libcuda|libcudart|libcupti|libnvidia-ml' >&2; then
  fail "the wheel bundles an NVIDIA library"
fi
# The wheel's dependency ranges are pyproject's.
"$python" - "$repo/pyproject.toml" "$venv/bin/python" <<'EOF'
import re, subprocess, sys, tomllib
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

def key(text, extra=None):
    """A requirement as metadata means it: name, extras, range and the extra it belongs to."""
    r = Requirement(text)
    if r.marker is not None:
        found = re.search(r'extra == "([^"]+)"', str(r.marker))
        extra = found.group(1) if found else extra
    return (canonicalize_name(r.name), tuple(sorted(r.extras)), str(r.specifier), extra)

project = tomllib.load(open(sys.argv[1], "rb"))["project"]
want = {key(r) for r in project.get("dependencies", [])}
for extra, reqs in project.get("optional-dependencies", {}).items():
    want.update(key(r, extra) for r in reqs)
metadata = subprocess.run(
    [sys.argv[2], "-c", "import importlib.metadata as m; print('\\n'.join(m.requires('vexol') or []))"],
    check=True, capture_output=True, text=True).stdout.splitlines()
got = {key(r) for r in metadata if r}
assert got == want, f"wheel metadata {sorted(got)} != pyproject {sorted(want)}"
EOF

cd "$work"
echo "== no CUDA library anywhere: the session runs and says what is missing"
"$venv/bin/python" - <<'EOF'
import json, vexol
assert vexol.init("nocuda", log_path="nocuda/run")
with vexol.Scope("step"):
    pass
vexol.shutdown()
records = [json.loads(line) for line in open("nocuda/run.system.log")]
missing = [r for r in records if r["type"] == "diagnostic" and r["kind"] == "cuda_library_not_found"]
assert len(missing) == 1 and missing[0]["count"] == 2, missing
assert "site-packages/nvidia/cu13/lib (Python environment)" in missing[0]["detail"], missing[0]["detail"]
assert records[-1]["type"] == "shutdown"
scopes = [json.loads(line)["type"] for line in open("nocuda/run.scope.log")]
assert "scope_begin" in scopes and "scope_end" in scopes, scopes
EOF

echo "== CUDA from pip: the environment's CUPTI, shared with the program"
"$venv/bin/python" -m pip install -q "${constraints[@]}" "nvidia-cuda-runtime>=13,<14" "nvidia-cuda-cupti>=13,<14"
"$venv/bin/python" - <<'EOF'
import ctypes, json, os, sysconfig, vexol
lib = os.path.join(sysconfig.get_paths()["platlib"], "nvidia", "cu13", "lib")
assert vexol.init("pip", log_path="pip/run")
with vexol.Scope("step"):
    # The program's own CUPTI, loaded as a library of the environment would.
    ctypes.CDLL(os.path.join(lib, "libcupti.so.13"))
    mapped = {line.split()[-1] for line in open("/proc/self/maps") if line.rstrip().endswith("/libcupti.so.13")}
vexol.shutdown()
assert mapped == {os.path.realpath(os.path.join(lib, "libcupti.so.13"))}, mapped
records = [json.loads(line) for line in open("pip/run.system.log")]
assert not [r for r in records if r["type"] == "diagnostic" and r["kind"] == "cuda_library_not_found"], records
EOF
out=$("$venv/bin/vexol-run" --log "$work/plain/run" -- "$venv/bin/python" -c 'print("no CUDA here")') \
  || fail "vexol-run of a program without CUDA failed"
[ "$out" = "no CUDA here" ] || fail "vexol-run changed the program's output: $out"
grep -q '"type":"shutdown"' "$work"/plain/run*.system.log || fail "vexol-run wrote no whole session"
"$venv/bin/vexol-report" pip/run >report.txt || fail "vexol-report failed: $(cat report.txt)"
grep -q "step" report.txt || fail "vexol-report does not show the scope: $(cat report.txt)"

echo "== vexol-sim -- vexol-run -- python"
"$VEXOL_SIM" -- "$venv/bin/vexol-run" --log "$work/simrun/run" -- "$venv/bin/python" -c '
import ctypes, os
runtime = ctypes.CDLL("libcudart.so.13")
device = ctypes.c_void_p()
host = ctypes.create_string_buffer(4096)
assert runtime.cudaMalloc(ctypes.byref(device), ctypes.c_size_t(4096)) == 0
assert runtime.cudaMemcpy(device, host, ctypes.c_size_t(4096), 1) == 0
assert runtime.cudaDeviceSynchronize() == 0
assert runtime.cudaFree(device) == 0
ctypes.CDLL("libcupti.so.13")
mapped = {line.split()[-1] for line in open("/proc/self/maps") if line.rstrip().endswith("/libcupti.so.13")}
print("\n".join(sorted(mapped)))
' >sim_cupti.txt || fail "the program failed under vexol-sim and vexol-run"
[ "$(wc -l <sim_cupti.txt)" -eq 1 ] || fail "more than one CUPTI in the program: $(cat sim_cupti.txt)"
"$VEXOL_SIM" -- sh -c 'test -f "${LD_LIBRARY_PATH%%:*}/libcupti.so.13" && readlink -f "${LD_LIBRARY_PATH%%:*}/libcupti.so.13"' >sim_expected.txt
cmp -s sim_cupti.txt sim_expected.txt || fail "the program's CUPTI $(cat sim_cupti.txt) is not the simulated stack's $(cat sim_expected.txt)"
grep -q '"type":"memcpy_event"' "$work"/simrun/run*.device.log || fail "no copy recorded: $(cat "$work"/simrun/run*.system.log)"
