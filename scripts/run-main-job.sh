#!/usr/bin/env bash
# Installs the dependencies, builds, and runs `mkbin` on the shipped example rule sources.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
top=$(pwd)
work=$(mktemp -d)
cp -r examples/rules/. "$work/"
cd "$work"
"$top/build/bin/make-storage" mkbin
echo "built $(stat -c %s .rules) bytes: $work/.rules"
