#!/usr/bin/env bash
# End-to-end tests of the PHP module behind nginx and php-fpm (tests/web/): builds the module
# against the runtime of a CMake build, then runs the tests, which start their own servers on
# loopback ports in a temporary directory and stop them again. Fails when any test fails.
#
# usage: scripts/run-web-tests.sh [BUILD_DIR] [TEST ...]   (default: build; make-storage and
#        the runtime must be built there; TEST names a test, e.g. ReloadTest)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd -P)
build_dir=$(cd "${1:-$top/build}" && pwd -P)
[ $# -gt 0 ] && shift
tool=$build_dir/bin/make-storage
[ -x "$tool" ] || { echo "run-web-tests.sh: $tool is missing; build first" >&2; exit 1; }
for program in php-fpm8.2 nginx; do
  command -v "$program" >/dev/null || [ -x "/usr/sbin/$program" ] ||
    { echo "run-web-tests.sh: $program is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d -t vesk-web-XXXXXX)
[ -n "$work" ] && [ -d "$work" ] || exit 1
trap 'rm -rf "$work"' EXIT
work=$(cd "$work" && pwd -P)

module=$("$top/scripts/build-php-ext.sh" "$build_dir" "$work")
PATH=$PATH:/usr/sbin python3 "$top/tests/web/web_tests.py" --module "$module" --tool "$tool" --work "$work" "$@"
