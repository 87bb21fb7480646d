#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite twice: once in the
# normal build and once under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# PHP module's tests against the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
BUILD_DIR=build scripts/build.sh
ctest --test-dir build --output-on-failure -j"$jobs"
# The PHP module on the installed runtime, end to end in the php interpreter.
scripts/run-php-ext-tests.sh build
# Bounded fuzzing of the rules-whitelist parsers with clang's libFuzzer.
WL_FUZZ_SECONDS=${WL_FUZZ_SECONDS:-60} tests/whitelist/fuzz/run.sh
BUILD_DIR=build-san BUILD_TYPE=Debug scripts/build.sh -DVESK_SANITIZE=ON -DVESK_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-san --output-on-failure -j"$jobs"
