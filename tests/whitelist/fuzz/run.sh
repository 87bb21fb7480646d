#!/usr/bin/env bash
# Builds the rules-whitelist parser fuzzer with clang's libFuzzer (with AddressSanitizer and
# UndefinedBehaviorSanitizer), replays every kept regression input, then fuzzes for a
# bounded time (WL_FUZZ_SECONDS, default 60) from the test fixtures' files. A crash fails
# the run and leaves its input in WL_FUZZ_ARTIFACTS (default: a temporary directory that
# is kept); fix it and add the input to regressions/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
seconds=${WL_FUZZ_SECONDS:-60}
cxx=${FUZZ_CXX:-clang++}
work=$(mktemp -d)
artifacts=${WL_FUZZ_ARTIFACTS:-$(mktemp -d)}
trap 'rm -rf "$work"' EXIT

includes=(-I"$top/runtime" -I"$top/shared-storage/layout" -I"$top/shared-storage/region"
          -I"$top/shared-storage/maps" -I"$here/..")
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  "${includes[@]}" "$here/wl_fuzz.cpp" "$top/runtime/whitelist.cpp" \
  "$top/shared-storage/maps/str_map.cpp" "$top"/shared-storage/region/*.cpp -o "$work/wl_fuzz"
"$cxx" -std=c++20 -O1 "${includes[@]}" "$here/make_seeds.cpp" -o "$work/make_seeds"

mkdir -p "$work/corpus"
"$work/make_seeds" "$work/corpus"

shopt -s nullglob
regressions=("$here"/regressions/*)
if ((${#regressions[@]})); then
  "$work/wl_fuzz" -runs=1 "${regressions[@]}"
fi
if ! "$work/wl_fuzz" -max_total_time="$seconds" -max_len=20000 -timeout=10 \
  -artifact_prefix="$artifacts/" "$work/corpus" > "$artifacts/fuzz.log" 2>&1; then
  tail -n 60 "$artifacts/fuzz.log"
  echo "whitelist fuzzing failed; input and log kept in $artifacts" >&2
  exit 1
fi
tail -n 1 "$artifacts/fuzz.log"
rm -rf "$artifacts"
echo "whitelist fuzzing: no failure in ${seconds}s"
