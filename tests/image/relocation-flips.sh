#!/usr/bin/env bash
# Every single-bit flip of the relocation tables of the example storage's image and of the
# per-script files of a test rules file, each restored and compared with the sound image:
#   tests/image/relocation-flips.sh [BUILD_DIR]   (default build)
# Prints, per image, how many flips were refused, restored the same storage, or another.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
work=$(mktemp -d)
[ -n "$work" ] && [ -d "$work" ]
trap 'rm -rf "$work"' EXIT
cp -r examples/rules/. "$work/"
(cd "$work" && "$build/bin/make-storage" mkbin > /dev/null &&
  "$build/bin/make-storage" mksbins "$top/tests/readers/fixtures/scripts.yaml" > /dev/null)
images="$work/.rules:$work/autorules.slist"
for f in "$work"/autorules.*.srule; do images="$images:$f"; done
VESK_FLIP_IMAGES=$images "$build/bin/image_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='ImageReaderFigures.*' | grep -E 'relocation table flips|FAILED|PASSED'
