#!/usr/bin/env bash
# Runs clang-tidy with .clang-tidy over the project's sources that the build compiles (from
# its compile_commands.json: build/, or $BUILD_DIR, configured here when it has none; the
# fuzz targets only in a build with VESK_FUZZ). A first argument that is no option narrows
# it to a folder or file pattern, e.g. scripts/run-tidy.sh runtime/; the others go to
# run-clang-tidy (-fix, -checks=...). JOBS sets how many run at once (default: every core).
# Not a CI step: the whole project takes about 15 minutes of one core, some 8 minutes on
# CI's two.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
runner=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)
[ -n "$runner" ] || { echo "run-clang-tidy is not installed (scripts/install-deps.sh)" >&2; exit 1; }
# Configuring writes compile_commands.json and the generated header the sources include.
[ -f "$BUILD_DIR/compile_commands.json" ] || cmake -S . -B "$BUILD_DIR" >/dev/null
pattern="$top/(runtime|shared-storage|tools|tests|bench|fuzz|examples)/"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then pattern="$top/$1"; shift; fi
"$runner" -p "$BUILD_DIR" -j "${JOBS:-$(nproc)}" -quiet "$@" "$pattern"
