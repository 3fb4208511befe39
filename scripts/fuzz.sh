#!/bin/sh
# Builds the JSON record fuzzer (which also feeds its input to the readers of
# outside text: URLs, the sign-in callback's request head, update signatures,
# ".env" lines, discovery answers) and the plugin package fuzzer with clang's
# libFuzzer and runs each for a fixed number of iterations from fixed
# seeds, over tests/fuzz/corpus and tests/fuzz/packages.
#   scripts/fuzz.sh [runs] [package runs]   (defaults 20000 and a tenth of runs: a package
#   run writes and removes files; FUZZ_BUILD_DIR overrides build/fuzz,
#   FUZZ_JOBS the number of compilers, default 4; FUZZ_BUILD_ONLY=1 builds
#   the fuzzers without running them)
# Objects are rebuilt only when a source or header changed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20000}
package_runs=${2:-$((runs / 10))}
out=${FUZZ_BUILD_DIR:-$root/build/fuzz}
mkdir -p "$out"
# clang 14 cannot compile libstdc++ 12's <expected>; tests/fuzz/shim stands in for it.
flags="-std=c++2b -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I$root/tests/fuzz/shim -I$root/src -I$root/libs/vorn-json/include -I$root/libs/vorn-base/include \
  -I$root/libs/vorn-plugin-api/include -I$root/libs/vorn-client/include -I$root/libs/vorn-playback-queue/include \
  -I$root/libs/vorn-log/include -I$root/libs/vorn-url/include -I$root/libs/plugin-oauth/include \
  -I$root/libs/vorn-shell/include -I$root/libs/vorn-jellyfin/include -I$root/libs/vorn-runtime/include $(pkg-config --cflags glib-2.0)"
# Sources are compiled in a few groups, each group as one unit: the headers
# they share (nlohmann/json above all) are parsed and instrumented once per
# group instead of once per file, which halves the compile. File-local names
# must differ between the files of one group. The record fuzzer links the
# entry groups and both library groups, the package fuzzer its own group and
# the library groups; the text readers are one group of their own with their
# entry, linked into the record fuzzer.
entry_a="tests/fuzz/json_record_fuzz.cpp tests/fuzz/fuzz_store.cpp tests/fuzz/fuzz_package.cpp"
entry_b="tests/fuzz/fuzz_metadata.cpp tests/fuzz/fuzz_server_event.cpp tests/fuzz/fuzz_playback_queue.cpp
  tests/fuzz/fuzz_outside_json.cpp"
json_lib="libs/vorn-json/src/value.cpp libs/vorn-json/src/parse.cpp libs/vorn-json/src/time.cpp
  libs/vorn-base/src/utf8.cpp src/plugin_store/store_document.cpp src/plugin_store/manifest.cpp src/plugin_host/metadata.cpp"
records_lib="libs/vorn-client/src/records.cpp libs/vorn-client/src/server_event.cpp
  libs/vorn-playback-queue/src/records.cpp libs/vorn-playback-queue/src/entry_list.cpp libs/vorn-playback-queue/src/events.cpp
  src/metadata/graphql_records.cpp"
package="tests/fuzz/package_archive_fuzz.cpp src/install/package_archive.cpp src/install/packaging.cpp src/install/tree_removal.cpp
  src/install/installed_payload.cpp src/plugin_store/plugin_id.cpp src/install/verification.cpp src/install/member_read_ahead.cpp libs/vorn-runtime/src/named_thread.cpp src/digest/sha256.cpp
  src/install/commands/errors.cpp libs/vorn-log/src/log.cpp libs/vorn-log/src/log_file.cpp
  libs/vorn-log/src/glib_writer.cpp libs/vorn-base/src/syscall.cpp libs/vorn-base/src/panic.cpp"
readers="tests/fuzz/fuzz_outside_text.cpp libs/vorn-url/src/url.cpp libs/vorn-url/src/host.cpp
  libs/plugin-oauth/src/http_request.cpp libs/vorn-shell/src/plugins/minisign.cpp src/app/env_file.cpp
  libs/vorn-jellyfin/src/discover.cpp libs/vorn-base/src/panic.cpp"
headers=$(ls "$root"/libs/vorn-json/include/vorn/json/*.hpp "$root"/src/downloads/*.hpp "$root"/src/install/*.hpp "$root"/src/plugin_host/*.hpp "$root"/src/plugin_store/*.hpp "$root"/tests/fuzz/*.hpp \
  "$root"/libs/vorn-log/include/vorn/log/*.hpp "$root"/src/digest/*.hpp "$root"/src/install/commands/*.hpp \
  "$root"/tests/fuzz/shim/expected "$root"/tests/fuzz/shim/source_location "$root"/libs/vorn-base/include/vorn/base/*.hpp \
  "$root"/libs/vorn-client/include/vorn/client/*.hpp "$root"/libs/vorn-playback-queue/include/vorn/playback_queue/*.hpp \
  "$root"/libs/vorn-playback-queue/src/*.hpp "$root"/src/metadata/graphql_records.hpp "$root"/libs/vorn-url/include/vorn/url/*.hpp "$root"/libs/vorn-url/src/*.hpp \
  "$root"/libs/plugin-oauth/include/vorn/plugin_oauth/http_request.hpp "$root"/libs/vorn-shell/include/vorn/shell/plugins/minisign.hpp \
  "$root"/src/app/env_file.hpp "$root"/libs/vorn-jellyfin/include/vorn/jellyfin/*.hpp "$root/scripts/fuzz.sh")
todo=""
for group in entry_a entry_b json_lib records_lib package readers; do
  unit="$out/$group.cpp"
  eval "files=\$$group"
  # The unit is rewritten only when its list changed, so its object stays
  # up to date otherwise.
  # shellcheck disable=SC2154
  text=$(for s in $files; do printf '#include "%s"\n' "$root/$s"; done)
  if [ ! -f "$unit" ] || [ "$(cat "$unit")" != "$text" ]; then printf '%s\n' "$text" >"$unit"; fi
  o="$out/$group.o"
  stale=0
  [ -f "$o" ] || stale=1
  for dep in "$unit" $(for s in $files; do echo "$root/$s"; done) $headers; do
    [ "$stale" = 1 ] || [ "$dep" -nt "$o" ] && stale=1
  done
  [ "$stale" = 1 ] && todo="$todo $unit $o"
done
# At most four compilers at a time, unless told otherwise.
export flags
# shellcheck disable=SC2086
[ -z "$todo" ] || printf '%s\n' $todo | xargs -n 2 -P "${FUZZ_JOBS:-4}" sh -c 'clang++ $flags -c "$0" -o "$1"'

# shellcheck disable=SC2086
clang++ $flags "$out/entry_a.o" "$out/entry_b.o" "$out/json_lib.o" "$out/records_lib.o" "$out/readers.o" \
  -lfmt -lsodium -o "$out/json_record_fuzz"
# shellcheck disable=SC2086
clang++ $flags "$out/package.o" "$out/json_lib.o" "$out/records_lib.o" \
  -lfmt -larchive -lunarr -ldeflate -lz -lcrypto $(pkg-config --libs glib-2.0) -o "$out/package_fuzz"
[ "${FUZZ_BUILD_ONLY:-0}" = 1 ] && exit 0
# New inputs go to a scratch directory, never into the committed corpus.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The record fuzzer's runs are split in two halves from seeds 1 and 2, run
# side by side with the package fuzzer, each into a log of its own printed
# once all three have ended, so that a second processor is not left idle. A crash ends
# its fuzzer with an error and leaves the input in the current folder.
mkdir "$scratch/records1" "$scratch/records2" "$scratch/packages"
"$out/json_record_fuzz" -runs="$((runs / 2))" -seed=1 -max_len=4096 -timeout=10 "$scratch/records1" \
  "$root/tests/fuzz/corpus" >"$scratch/records1.log" 2>&1 &
first=$!
"$out/json_record_fuzz" -runs="$((runs - runs / 2))" -seed=2 -max_len=4096 -timeout=10 "$scratch/records2" \
  "$root/tests/fuzz/corpus" >"$scratch/records2.log" 2>&1 &
second=$!
status=0
"$out/package_fuzz" -runs="$package_runs" -seed=1 -max_len=16384 -timeout=10 "$scratch/packages" \
  "$root/tests/fuzz/packages" >"$scratch/packages.log" 2>&1 || status=1
wait "$first" || status=1
wait "$second" || status=1
for log in records1 records2 packages; do
  echo "== fuzz: $log"
  cat "$scratch/$log.log"
done
exit "$status"
