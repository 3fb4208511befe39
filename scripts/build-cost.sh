#!/usr/bin/env bash
# Measures what a clean build costs: configures and builds the release tree
# as the test command builds it (unity files, tests without the benchmarks;
# -DVORN_BUILD_BENCH=ON counts them too)
# from scratch in a temporary folder with the compiler cache off, then prints
# the CPU time (user + system) and wall time of the build step and the ten
# heaviest translation units. -DCMAKE_UNITY_BUILD=OFF measures a tree for
# editing, one file per unit.
#
#   scripts/build-cost.sh [cmake args...] [-- targets...]
#
# Extra cmake arguments and targets measure another tree, for example
#   scripts/build-cost.sh -DVORN_SANITIZE=address -DVORN_BUILD_BENCH=OFF -- vorn_sanitize_tests
# BUILD_COST_JOBS sets the parallelism (default: all cores); BUILD_COST_KEEP=1
# keeps the build folder and prints where it is.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DISABLE=1

cmake_args=(); targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then shift; targets=("$@"); break; fi
  cmake_args+=("$1"); shift
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/vorn-build-cost.XXXXXX")
if [ "${BUILD_COST_KEEP:-0}" = 1 ]; then
  echo "build folder: $dir"
else
  trap 'rm -rf "$dir"' EXIT
fi

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON -DVORN_BUILD_BENCH=OFF \
  "${cmake_args[@]}" >/dev/null
build=(cmake --build "$dir" -j "${BUILD_COST_JOBS:-$(nproc)}")
if [ ${#targets[@]} -gt 0 ]; then build+=(--target "${targets[@]}"); fi

# Bash's `time` counts the CPU time of every child the build waited for:
# that is what the compilers and linkers used.
TIMEFORMAT='%U %S %R'
if ! { time "${build[@]}" >"$dir/build.log" 2>&1; } 2>"$dir/time.txt"; then
  cat "$dir/build.log" >&2
  exit 1
fi
read -r user sys wall <"$dir/time.txt"

steps=$(grep -vc '^#' "$dir/.ninja_log")
awk -v u="$user" -v s="$sys" -v w="$wall" -v n="$steps" 'BEGIN {
  printf "build CPU time (user+sys): %.1f min  (user %.0f s, sys %.0f s)\n", (u + s) / 60, u, s
  printf "build wall time:           %.0f s  (%d steps)\n", w, n
}'
echo "heaviest translation units (s):"
# .ninja_log lines: start ms, end ms, mtime, output, command hash. These are
# wall times of each step: they match the compiler's CPU time only on a
# machine that runs nothing else.
awk -F'\t' '!/^#/ && $4 ~ /\.o$/ { printf "%6.1f  %s\n", ($2 - $1) / 1000, $4 }' "$dir/.ninja_log" |
  sort -rn | head -10 | sed 's|CMakeFiles/[^/]*\.dir/||'
