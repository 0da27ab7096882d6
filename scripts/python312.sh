#!/usr/bin/env bash
# Prints the path of a Python 3.12 interpreter: pyenv's, else one named
# python3.12 on PATH. Exits 1 when there is none.
#   "$(bash scripts/python312.sh)" -m venv v
set -euo pipefail
if command -v pyenv >/dev/null 2>&1; then
  for p in "$(pyenv root)"/versions/3.12*/bin/python3.12; do
    [ -x "$p" ] && { echo "$p"; exit 0; }
  done
fi
for p in python3.12 python3; do
  exe=$(command -v "$p" 2>/dev/null) || continue
  # A pyenv shim names a version that may not be selected: ask it.
  if "$exe" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
    "$exe" -c 'import sys; print(sys.executable)'
    exit 0
  fi
done
echo "Python 3.12 not found" >&2
exit 1
