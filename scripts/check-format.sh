#!/usr/bin/env bash
# Checks that every tracked C and C++ source is formatted as .clang-format says (php-ext/
# by its own): names each difference and fails. Every source of the tree is the project's
# own; nothing is left out.
#   --fix       format them in place instead
#   --advisory  only list the files that differ and how many, and succeed
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is not installed (scripts/install-deps.sh)" >&2; exit 1; }
sources() { git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp'; }
case "${1:-}" in
  --fix)
    sources | xargs -0 -r -n 32 -P "$(nproc)" clang-format --style=file -i
    ;;
  --advisory)
    # One line per differing file, written whole, so parallel runs do not mix their output.
    differ=$(sources | xargs -0 -r -n 32 -P "$(nproc)" sh -c \
      'for f; do clang-format --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh | sort)
    if [ -n "$differ" ]; then
      echo "format: $(printf '%s\n' "$differ" | wc -l) files differ from .clang-format (scripts/check-format.sh --fix formats them):"
      printf '  %s\n' $differ
    else
      echo "format: every source is formatted"
    fi
    ;;
  "")
    # Each file's diagnostics printed at once, so parallel runs do not mix them.
    sources | xargs -0 -r -n 32 -P "$(nproc)" sh -c 'status=0
      for f; do
        out=$(clang-format --style=file --dry-run --Werror "$f" 2>&1) || { printf "%s\n" "$out"; status=1; }
      done
      exit $status' sh || { echo "format: sources differ from .clang-format (scripts/check-format.sh --fix)" >&2; exit 1; }
    ;;
  *)
    echo "usage: scripts/check-format.sh [--fix | --advisory]" >&2
    exit 2
    ;;
esac
