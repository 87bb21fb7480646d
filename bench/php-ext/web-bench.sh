#!/usr/bin/env bash
# The module under load behind nginx and php-fpm of its own (bench/php-ext/web_bench.py):
# wrk for SECONDS (default 30) per case with the module off, on with examples/rules and on
# with a 10,000-rule storage, then the reload run. Takes about 2.5 minutes; run by hand.
#
# usage: bench/php-ext/web-bench.sh [BUILD_DIR] [web_bench.py options, e.g. --seconds 10]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd -P)
build_dir=$(cd "${1:-$top/build}" && pwd -P)
[ $# -gt 0 ] && shift
tool=$build_dir/bin/make-storage
[ -x "$tool" ] || { echo "web bench: $tool is missing; build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "web bench: wrk is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d -t vesk-web-bench-XXXXXX)
[ -n "$work" ] && [ -d "$work" ] || exit 1
trap 'rm -rf "$work"' EXIT
work=$(cd "$work" && pwd -P)
module=$("$top/scripts/build-php-ext.sh" "$build_dir" "$work")
PATH=$PATH:/usr/sbin python3 "$top/bench/php-ext/web_bench.py" --module "$module" --tool "$tool" --work "$work" \
  --examples "$top/examples/rules" "$@"
