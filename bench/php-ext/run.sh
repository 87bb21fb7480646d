#!/usr/bin/env bash
# Overhead of the PHP module (php-ext/) on a script making 100,000 hooked calls that all
# pass: the script alone, with the module loaded but no storage, and with storages of 10,
# 1,000 and 10,000 rules, each with the JIT cache of the stored patterns and without it
# (vesk.jit_cache_limit=0), the two in turns. Prints the best time of REPEAT runs (default
# 3; the 10,000-rule storage runs once unless REPEAT_LARGE says otherwise) and its ratio to
# the script alone.
#
# usage: bench/php-ext/run.sh [BUILD_DIR]   (default: build; make-storage and the runtime
#        must be built there)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd -P)
build_dir=$(cd "${1:-$top/build}" && pwd -P)
tool=$build_dir/bin/make-storage
[ -x "$tool" ] || { echo "php-ext bench: $tool is missing; build first" >&2; exit 1; }
repeat=${REPEAT:-3}
repeat_large=${REPEAT_LARGE:-1}

work=$(mktemp -d -t vesk-php-bench-XXXXXX)
[ -n "$work" ] && [ -d "$work" ] || exit 1
trap 'rm -rf "$work"' EXIT
module=$("$top/scripts/build-php-ext.sh" "$build_dir" "$work")
calls=$top/bench/php-ext/calls.php

# storage N: an installation directory with a storage of N rules.
storage() {
  local dir=$work/rules-$1
  mkdir -p "$dir/src"
  php -n "$top/bench/php-ext/make-rules.php" "$1" >"$dir/src/rules.yaml"
  (cd "$dir/src" && "$tool" mkbin >"$dir/src/mkbin.log" 2>&1) || { cat "$dir/src/mkbin.log" >&2; exit 1; }
  mv "$dir/src/.rules" "$dir/.rules"
  touch "$dir/.vesk-lock"
  echo "$dir"
}

# lower A B: the lower of two times (A may be empty).
lower() {
  if [ -z "$1" ] || awk -v a="$2" -v b="$1" 'BEGIN { exit !(a < b) }'; then echo "$2"; else echo "$1"; fi
}

# best RUNS COMMAND...: the lowest of the times the benchmark script prints.
best() {
  local runs=$1 best=""
  shift
  for _ in $(seq "$runs"); do best=$(lower "$best" "$("$@" "$calls")"); done
  echo "$best"
}

empty=$work/empty
mkdir -p "$empty"
touch "$empty/.vesk-lock"

base=$(best "$repeat" php -n)
printf '%-28s %10s %10s %14s\n' "100,000 hooked calls" "seconds" "ratio" "per call (us)"
report() {
  awk -v name="$1" -v t="$2" -v b="$base" \
    'BEGIN { printf "%-28s %10.4f %10.1f %14.3f\n", name, t, t / b, (t - b) * 10 }'
}
report "without the module" "$base"
report "module, no storage" "$(best "$repeat" php -n -d "extension=$module" -d "vesk.install_dir=$empty")"
for n in 10 1000 10000; do
  dir=$(storage "$n")
  runs=$repeat
  [ "$n" -lt 10000 ] || runs=$repeat_large
  jit="" interpreter=""
  for _ in $(seq "$runs"); do
    jit=$(lower "$jit" "$(php -n -d "extension=$module" -d "vesk.install_dir=$dir" "$calls")")
    interpreter=$(lower "$interpreter" \
      "$(php -n -d "extension=$module" -d "vesk.install_dir=$dir" -d vesk.jit_cache_limit=0 "$calls")")
  done
  report "module, $n rules" "$jit"
  report "module, $n rules, no JIT" "$interpreter"
done
