#!/usr/bin/env bash
# The damaged-dump runs at a larger count than the suite's, with the runtime's figure:
#   tests/dumps/damaged-dumps.sh [COUNT [SEED [BUILD_DIR]]]   (defaults 2000, 1, build)
# Prints one line of outcomes per kind of run; fails when the tool crashed.
set -euo pipefail
cd "$(dirname "$0")/../.."
count=${1:-2000}
seed=${2:-1}
build=${3:-build}
VESK_DAMAGED_DUMPS=$count VESK_DAMAGE_SEED=$seed "$build/bin/damaged_dumps_test" --gtest_also_run_disabled_tests |
  grep -E '^(dump header edits|damage behind|runtime,)|FAILED|PASSED'
