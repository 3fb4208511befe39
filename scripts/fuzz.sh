#!/bin/sh
# Builds the JSON record fuzzer with clang's libFuzzer and runs it for a
# fixed number of iterations from a fixed seed over tests/fuzz/corpus.
#   scripts/fuzz.sh [runs]       (default 20000; FUZZ_BUILD_DIR overrides build/fuzz,
#                                 FUZZ_JOBS the number of compilers, default 4)
# Objects are rebuilt only when a source or header changed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20000}
out=${FUZZ_BUILD_DIR:-$root/build/fuzz}
mkdir -p "$out"
# clang 14 cannot compile libstdc++ 12's <expected>; tests/fuzz/shim stands in for it.
flags="-std=c++2b -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I$root/tests/fuzz/shim -I$root/src -I$root/libs/vorn-json/include -I$root/libs/vorn-base/include \
  -I$root/libs/vorn-plugin-api/include -I$root/libs/vorn-client/include"
sources="tests/fuzz/json_record_fuzz.cpp tests/fuzz/fuzz_store.cpp tests/fuzz/fuzz_package.cpp
  tests/fuzz/fuzz_metadata.cpp tests/fuzz/fuzz_server_event.cpp libs/vorn-json/src/value.cpp libs/vorn-json/src/parse.cpp libs/vorn-json/src/time.cpp
  libs/vorn-base/src/utf8.cpp
  src/plugins/store_document.cpp src/plugins/manifest.cpp src/plugins/metadata.cpp
  libs/vorn-client/src/records.cpp libs/vorn-client/src/server_event.cpp"
headers=$(ls "$root"/libs/vorn-json/include/vorn/json/*.hpp "$root"/src/plugins/*.hpp "$root"/tests/fuzz/*.hpp \
  "$root"/tests/fuzz/shim/expected "$root"/libs/vorn-base/include/vorn/base/*.hpp \
  "$root"/libs/vorn-client/include/vorn/client/*.hpp "$root/scripts/fuzz.sh")
objects=""
todo=""
for s in $sources; do
  o="$out/$(echo "$s" | tr / _).o"
  objects="$objects $o"
  stale=0
  [ -f "$o" ] || stale=1
  for dep in "$root/$s" $headers; do [ "$stale" = 1 ] || [ "$dep" -nt "$o" ] && stale=1; done
  [ "$stale" = 1 ] && todo="$todo $root/$s $o"
done
# At most four compilers at a time, unless told otherwise.
export flags
# shellcheck disable=SC2086
[ -z "$todo" ] || printf '%s\n' $todo | xargs -n 2 -P "${FUZZ_JOBS:-4}" sh -c 'clang++ $flags -c "$0" -o "$1"'

# shellcheck disable=SC2086
clang++ $flags $objects -lfmt -o "$out/json_record_fuzz"
# New inputs go to a scratch directory, never into the committed corpus.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$out/json_record_fuzz" -runs="$runs" -seed=1 -max_len=4096 -timeout=10 "$scratch" "$root/tests/fuzz/corpus"
