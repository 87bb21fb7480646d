#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer + UndefinedBehavior-
# Sanitizer) into build-fuzz/ (or $FUZZ_BUILD_DIR), replays the kept regression inputs of
# tests/fuzz-regressions/inputs/, then fuzzes each target for FUZZ_SECONDS (default 25)
# from seeds made of the test fixtures, the example rules and a small corpus of the rules
# generator. Prints executions per second and total executions per target (and, for the
# whole-build target, how many of them reached the image writer). A finding fails the run;
# its log tail and the input (as a hex dump) are printed, and the input is kept in
# $FUZZ_ARTIFACTS (default: a temporary directory that is then left in place). Fix it and
# add the input to the regressions.
# FUZZ_ONLY="name ..." runs only the named targets.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
seconds=${FUZZ_SECONDS:-25}
build=${FUZZ_BUILD_DIR:-build-fuzz}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
jobs=$(nproc)

mkdir -p "$build"
CC=${FUZZ_CC:-clang} CXX=${FUZZ_CXX:-clang++} cmake -S . -B "$build" -DVESK_FUZZ=ON -DVESK_TESTS=OFF \
  -DVESK_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build/configure.log" 2>&1 || {
  cat "$build/configure.log"
  exit 1
}
cmake --build "$build" --target vesk_fuzzers -j"$jobs"
bin="$build/bin"

work=$(mktemp -d)
[ -n "$work" ] && [ -d "$work" ]
artifacts=${FUZZ_ARTIFACTS:-$(mktemp -d)}
mkdir -p "$artifacts"
cleanup() {
  [ -n "$work" ] && [ -d "$work" ] && rm -rf "$work"
}
trap cleanup EXIT

# ---- seeds ------------------------------------------------------------------------------
# FUZZ_CORPUS keeps the corpora between runs (they grow); by default they are temporary.
corpus=${FUZZ_CORPUS:-$work/corpus}
mkdir -p "$corpus"/{image_restore_fuzz,mmap_dump_fuzz,whitelist_fuzz,list_files_fuzz,mkbin_fuzz,paths_fuzz,pattern_db_fuzz,exclude_pattern_fuzz,inspect_fuzz}

# A source directory as one mkbin_fuzz input: rules.yaml, then "#@vesk-file NAME" blocks.
pack_sources() {
  local dir=$1
  cat "$dir/rules.yaml"
  local f
  for f in "$dir"/*_list "$dir"/suspicious_files_list.*; do
    [ -f "$f" ] || continue
    printf '\n#@vesk-file %s\n' "$(basename "$f")"
    cat "$f"
  done
}
"$bin/rules_seeds" "$work/generated"
n=0
for dir in examples/rules tests/verify/sources tests/readers/fixtures/mkbin "$work/generated"; do
  n=$((n + 1))
  pack_sources "$dir" > "$corpus/mkbin_fuzz/sources-$n"
  for f in "$dir"/*_list "$dir"/suspicious_files_list.*; do
    [ -f "$f" ] && cp "$f" "$corpus/list_files_fuzz/$n-$(basename "$f")"
  done
  # Built images, their dumps and per-script files seed the two loaders.
  mkdir -p "$work/build-$n"
  cp -r "$dir/." "$work/build-$n/"
  (cd "$work/build-$n" && "$bin/make-storage" mkbin > /dev/null && "$bin/make-storage" mkdump .rules d.rulesdump > /dev/null)
  cp "$work/build-$n/.rules" "$corpus/image_restore_fuzz/rules-$n"
  cp "$work/build-$n/.rules" "$corpus/inspect_fuzz/rules-$n"
  cp "$work/build-$n/.rules" "$corpus/mmap_dump_fuzz/rules-$n"
  cp "$work/build-$n/d.rulesdump" "$corpus/mmap_dump_fuzz/dump-$n"
done
for f in tests/readers/fixtures/*.yaml; do cp "$f" "$corpus/mkbin_fuzz/$(basename "$f")"; done
mkdir -p "$work/scripts"
(cd "$work/scripts" && "$bin/make-storage" mksbins "$top/tests/readers/fixtures/scripts.yaml" > /dev/null 2>&1)
for f in "$work"/scripts/autorules.*; do cp "$f" "$corpus/image_restore_fuzz/"; cp "$f" "$corpus/inspect_fuzz/"; done
"$bin/whitelist_seeds" "$corpus/whitelist_fuzz"
"$bin/pattern_db_seeds" "$corpus/pattern_db_fuzz"
"$bin/exclude_pattern_seeds" "$corpus/exclude_pattern_fuzz"
# Paths: two bytes of output size, then path, base and script name between zero bytes.
path_seed() { printf "$1" > "$corpus/paths_fuzz/seed-$2"; }
path_seed '\x00\x10/a//b/./c/../d/\x00\x00' 1
path_seed '\xff\x0f../conf.php\x00/var/www/site\x00/var/www/site/index.php' 2
path_seed '\x08\x00a/..//../x\x00base/dir\x00@marked.php' 3
path_seed '\x40\x00link.php\x00\x00@index2.php' 4
path_seed '\x00\x01/../x\x00/\x00script.php(12) : eval()'"'"'d code' 5

# ---- runs -------------------------------------------------------------------------------
# name max_len
targets=(
  "image_restore_fuzz 65536"
  "mmap_dump_fuzz 65536"
  "whitelist_fuzz 20000"
  "list_files_fuzz 16384"
  "mkbin_fuzz 16384"
  "paths_fuzz 8300"
  "pattern_db_fuzz 65536"
  "exclude_pattern_fuzz 4096"
  "inspect_fuzz 65536"
)
# Leaks on the fatal paths of the readers are by design (the tool's process ends there),
# so the whole-build target runs without leak detection; the other targets keep it.
declare -A extra=([mkbin_fuzz]="-detect_leaks=0")
declare -A asan=([mkbin_fuzz]="detect_leaks=0")

# The targets write their inputs into files (and make dumps, which are flushed to disk):
# on a memory file system where there is one, so that the disk does not set the pace.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

regressions="$top/tests/fuzz-regressions/inputs"
failed=0
summary=()
for entry in "${targets[@]}"; do
  read -r name max_len <<< "$entry"
  if [ -n "${FUZZ_ONLY:-}" ] && [[ " $FUZZ_ONLY " != *" $name "* ]]; then continue; fi
  log="$work/$name.log"
  shopt -s nullglob
  kept=("$regressions/$name"/*)
  shopt -u nullglob
  export ASAN_OPTIONS=${asan[$name]:-detect_leaks=1}
  if ((${#kept[@]})) && ! "$bin/$name" ${extra[$name]:-} -runs=1 "${kept[@]}" > "$log" 2>&1; then
    tail -n 40 "$log"
    echo "$name: a kept regression input fails again" >&2
    failed=1
    continue
  fi
  if "$bin/$name" ${extra[$name]:-} -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$corpus/$name" > "$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    # A target may say how many of its executions got through to what it is meant to reach.
    reached=$(sed -n 's/^stat::executions_reaching_\([a-z_]*\): *\([0-9]*\) of .*/, \2 reaching \1/p' "$log" | tail -n 1)
    summary+=("$(printf '%-20s %9s exec/s %12s executions in %ss%s' "$name" "$rate" "$execs" "$seconds" "${reached//_/ }")")
  else
    failed=1
    tail -n 60 "$log"
    for input in "$artifacts/$name"-*; do
      [ -f "$input" ] || continue
      echo "---- $input ($(stat -c %s "$input") bytes)"
      xxd "$input" | head -n 64 || true  # head closes the pipe early on a large input
    done
    echo "$name: fuzzing found a failure; the input is kept in $artifacts" >&2
  fi
done
printf '%s\n' "${summary[@]}"
if ((failed)); then exit 1; fi
[ -z "${FUZZ_ARTIFACTS:-}" ] && rmdir "$artifacts" 2> /dev/null || true
echo "fuzzing: no failure in ${#summary[@]} targets, ${seconds}s each"
