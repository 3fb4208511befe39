#!/usr/bin/env bash
# Builds (optimised) and runs every benchmark in bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Benchmarks look for no media servers on this machine's network.
export VORN_LAN_DISCOVERY=off
bash scripts/build.sh build/bench -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF
for b in build/bench/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
