#!/usr/bin/env bash
# Builds vexol and runs every test: the unit and integration tests in a
# Release build, again under AddressSanitizer + UndefinedBehaviorSanitizer,
# the concurrent ones under ThreadSanitizer, and the Python tests against the
# installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== Layers: which directory may include which"
bash scripts/check-layers.sh
bash scripts/install-deps.sh
jobs=$(nproc)

# The test executables of the concurrent tests (tests/a/b_concurrent_test.cpp -> a_b_concurrent_test).
concurrent_targets() {
  (cd tests && find . -name '*_concurrent_test.cpp' | sed 's|^\./||; s|\.cpp$||; s|/|_|g')
}

run_suite() {  # build-dir sanitizer targets ctest-args...
  local dir=$1 san=$2 targets=$3; shift 3
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=$([ -z "$san" ] && echo Release || echo RelWithDebInfo) \
        -DVEXOL_SANITIZE="$san" -DVEXOL_BUILD_BENCH=$([ -z "$san" ] && echo ON || echo OFF) \
        -DVEXOL_BUILD_EXAMPLES=$([ -z "$san" ] && echo ON || echo OFF) >/dev/null
  if [ -n "$targets" ]; then
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$jobs" --target $targets
  else
    cmake --build "$dir" -j "$jobs"
  fi
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -j "$jobs" "$@"
}

echo "== Release build and tests"
run_suite build/release "" ""
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 run_suite build/asan address ""
echo "== ThreadSanitizer (concurrent tests)"
TSAN_OPTIONS=halt_on_error=1 run_suite build/tsan thread "$(concurrent_targets | tr '\n' ' ')" -L concurrent

echo "== Without the optional native libraries (glibc's backtrace, zlib): call stacks and compression"
cmake -S . -B build/fallback -DCMAKE_BUILD_TYPE=Release -DVEXOL_WITH_LIBUNWIND=OFF -DVEXOL_WITH_ISAL=OFF \
      -DVEXOL_BUILD_BENCH=OFF -DVEXOL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/fallback -j "$jobs" --target core_call_stack_test core_logger_gzip_file_compressor_test
ctest --test-dir build/fallback --output-on-failure --timeout 300 -j "$jobs" \
      -R '^(CallStackNames|CaptureCleanStackId|CleanCallStack|FrameName|GetCallStack|GzipFileCompressorTest)\.'

echo "== Installed package: add_subdirectory and find_package(vexol CONFIG) consumers"
VEXOL_JOBS=$jobs bash tests/install/run.sh

echo "== The wheel on a machine without a CUDA toolkit (mount namespace)"
CMAKE_BUILD_PARALLEL_LEVEL=$jobs bash tests/wheel/run.sh

if [ -f pyproject.toml ]; then
  echo "== Python package"
  # The build tools come from .venv (install-deps.sh); building without an
  # isolated environment keeps build/<wheel tag> valid, so reinstalls only
  # recompile what changed.
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs .venv/bin/python -m pip install -q --no-build-isolation -c constraints.txt .
  .venv/bin/python -m pytest -q tests/python
  # The report as a 64-core machine runs it (DuckDB's threads and memory cap
  # follow the processors the engine sees), with DuckDB's own JSON reader in
  # place of the native one, whatever this machine has.
  echo "== vexol-report at 64 engine threads, native reader off"
  VEXOL_TEST_ENGINE_THREADS=64 VEXOL_TEST_NO_NATIVE_READER=1 \
    .venv/bin/python -m pytest -q tests/python/report --ignore tests/python/report/test_report_spark.py
fi
