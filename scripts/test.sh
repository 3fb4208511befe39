#!/usr/bin/env bash
# Sets everything up, builds and runs the whole test suite.
#
#   scripts/test.sh                      full suite, then the sanitizer subsets
#   scripts/test.sh --sanitize address   every test under ASan + UBSan
#   scripts/test.sh --sanitize thread    every test under ThreadSanitizer
#
# Tests that need a display run under Xvfb with a D-Bus session, started here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
# Nothing under test looks for media servers on this machine's network.
export VORN_LAN_DISCOVERY=off
sanitize=""
if [ "${1:-}" = "--sanitize" ]; then sanitize=${2:?address or thread}; fi

# Display and session bus for the GUI tests (and harmless for the rest).
# -noreset: the tests beside each other connect and leave all the time, and
# a server that resets when its last client leaves closes every connection
# made meanwhile.
in_session() { xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- "$@"; }

# Two tests more than cores: many tests spend their time waiting for a child
# program, a window or a timer rather than computing. A tree or label with no
# tests is a failure, not a pass.
run_ctest() {
  local dir=$1; shift
  in_session ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$((jobs + 2))" "$@"
}

if [ -n "$sanitize" ]; then
  dir=build/sanitize-$sanitize
  bash scripts/build.sh "$dir" -DVORN_SANITIZE="$sanitize" -DVORN_BUILD_BENCH=OFF
  run_ctest "$dir"
  exit 0
fi

# The fuzzers are compiled by clang in a tree of their own and then run, at
# the lowest priority beside everything else: they take the processor time
# the builds and test runs leave idle, and the end of this command waits for
# them. It runs in a session of its own, so that a failed run can stop all
# of it; where the kernel groups processes by session for scheduling, that
# group is given the lowest priority too (else it would get half the
# processors).
fuzz_log=$(mktemp)
setsid sh -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null; exec nice -n 19 bash scripts/fuzz.sh' \
  >"$fuzz_log" 2>&1 &
fuzz_job=$!
trap 'kill -TERM -- "-$fuzz_job" 2>/dev/null || true; rm -f "$fuzz_log"' EXIT

# Built whole, once: sixteen files compiled as one parse their shared
# headers once (about a third less compile time). A tree for editing one file at a
# time is configured without it (README, "Build trees"). The benchmarks are
# left out: nothing here runs them, scripts/bench.sh builds them optimised in
# a tree of its own, and compiling them too cost this command about a minute
# of its time on two cores. Tests are asked for by name: scripts/run.sh
# configures the same folder without them.
bash scripts/build.sh build/release -DCMAKE_UNITY_BUILD=ON -DVORN_BUILD_TESTS=ON -DVORN_BUILD_BENCH=OFF
run_ctest build/release

# Sanitizer runs of the tests that exercise memory ownership and concurrency.
bash scripts/build.sh build/sanitize-address -DVORN_SANITIZE=address -DVORN_BUILD_BENCH=OFF -- vorn_sanitize_tests
run_ctest build/sanitize-address -L sanitize
bash scripts/build.sh build/sanitize-thread -DVORN_SANITIZE=thread -DVORN_BUILD_BENCH=OFF -- vorn_tsan_tests
run_ctest build/sanitize-thread -L tsan

if ! wait "$fuzz_job"; then
  cat "$fuzz_log" >&2
  echo "test: building or running the fuzzers failed" >&2
  exit 1
fi
cat "$fuzz_log"
