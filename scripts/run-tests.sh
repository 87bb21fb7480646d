#!/usr/bin/env bash
# Installs the dependencies, checks the formatting, and runs the whole test suite twice,
# each build with warnings as errors: once in the normal build and once under
# AddressSanitizer and UndefinedBehaviorSanitizer with the storage read-only, and the PHP
# module's tests (command line and web stack) against the normal build; then the suite
# with the tool under Valgrind's memcheck, and every fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# Formatting first, as it is the quickest to fail: every tracked C/C++ source as
# .clang-format says; any difference fails the run.
scripts/check-format.sh
# The CI builds treat every compiler warning as an error.
BUILD_DIR=build scripts/build.sh -DVESK_WERROR=ON
ctest --test-dir build --output-on-failure -j"$jobs"
# The PHP module on the installed runtime, end to end in the php interpreter, then behind
# nginx and php-fpm of its own on loopback ports (with a 30 s reload run under load).
scripts/run-php-ext-tests.sh build
scripts/run-web-tests.sh build
# The sanitizer build is also a read-only storage build: every attached image is protected
# read-only (dumps always are), so a write into a storage by the attach or a check faults.
# It is built with clang, whose alignment check sees a reference bound to a field of a
# packed record (misaligned), where gcc binds a temporary copy and hides the fault.
# The checked passes leave out the tests labelled "large" (a build of 100,000 rules), which
# the normal pass has run.
CC=clang CXX=clang++ BUILD_DIR=build-san BUILD_TYPE=Debug scripts/build.sh -DVESK_WERROR=ON -DVESK_SANITIZE=ON -DVESK_BENCH=OFF -DVESK_READONLY_STORAGE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-san --output-on-failure -j"$jobs" -LE large
# The suite once more with the built tool run under Valgrind's memcheck: it sees what the
# sanitizers do not, reads of uninitialised memory and overruns inside the uninstrumented
# libraries (libyaml, libpcre). Two tests cannot hold under a wrapper: one needs its own
# argv[0], one maps natively a dump that was made inside Valgrind's address layout. The
# differential test's 400 mutants (hundreds of tool runs of the kinds the rest covers) are
# left to the two passes before.
vg_logs=$(mktemp -d)
VESK_TOOL_WRAPPER="$(command -v valgrind) --quiet --error-exitcode=97 --log-file=$vg_logs/memcheck.%p.log" \
  ctest --test-dir build --output-on-failure -j"$jobs" -LE large \
  -E '^(CommandLine\.UsageShowsOnlyTheLastPathComponent|ScriptRules\.DumpsArePreferredOverImages|Shards/DifferentialMutants\..*)$' || {
  find "$vg_logs" -type f -size +0 -exec cat {} +
  exit 1
}
[ -n "$vg_logs" ] && rm -rf "$vg_logs"
# Every fuzz target for a short bounded time (FUZZ_SECONDS each, default 25).
scripts/run-fuzz.sh
