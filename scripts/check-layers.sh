#!/usr/bin/env bash
# The library's layers point one way:
#
#   include/vexol  the public API (options, session calls, scopes, ranges)
#   session/       init and shutdown, the monitor facade, scopes, fork guard
#   backends/      the GPU backends, on top of core/ only
#   core/          the pipeline that knows no GPU: ring, collector, logger,
#                  clock, diagnostics, scope stack
#   model/         the records and their JSON form
#
# A layer includes only the layers below it. Fails, naming each include
# that points the wrong way.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
# check DIR PATTERN WHY: no source below DIR includes a path matching PATTERN.
check() {
  local dir=$1 pattern=$2 why=$3 hits
  hits=$(grep -rnE --include='*.h' --include='*.cpp' "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($pattern)" "$dir" || true)
  if [ -n "$hits" ]; then
    echo "check-layers: $dir must not include $why:" >&2
    echo "$hits" >&2
    status=1
  fi
}

check core     'backends/|session/|inject/|sim/|python/' 'backends/, session/, inject/, sim/ or python/'
check backends 'session/|inject/|sim/|python/'           'session/, inject/, sim/ or python/'
check model    'core/|backends/|session/|inject/|sim/'   'core/, backends/, session/, inject/ or sim/'
# The installed headers: only each other (and the simulated device behind sim.h).
check include/vexol 'core/|backends/|session/|inject/|model/|python/' 'internal headers'

if [ "$status" -eq 0 ]; then echo "check-layers: the layers point one way"; fi
exit "$status"
