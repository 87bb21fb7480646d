#!/usr/bin/env bash
# End-to-end tests of the PHP module (php-ext/) in the real interpreter: installs the
# runtime into a temporary prefix, builds the module against it, builds the storages of
# tests/php-ext/fixtures/ with make-storage into temporary installation directories, and
# runs the .phpt tests of tests/php-ext/ with PHP's run-tests.php. Fails when any test does
# not pass.
#
# usage: scripts/run-php-ext-tests.sh [BUILD_DIR]   (default: build; make-storage and the
#        runtime must be built there)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd -P)
build_dir=$(cd "${1:-$top/build}" && pwd -P)
tool=$build_dir/bin/make-storage
[ -x "$tool" ] || { echo "run-php-ext-tests.sh: $tool is missing; build first" >&2; exit 1; }

work=$(mktemp -d -t vesk-php-ext-XXXXXX)
[ -n "$work" ] && [ -d "$work" ] || exit 1
trap 'rm -rf "$work"' EXIT
# The per-script rules and the whitelist name scripts by their real path.
work=$(cd "$work" && pwd -P)

module=$("$top/scripts/build-php-ext.sh" "$build_dir" "$work")
# phpize copies PHP's test runner next to the module's sources.
run_tests=$work/ext/run-tests.php
[ -f "$run_tests" ] || { echo "run-php-ext-tests.sh: run-tests.php not found (php8.2-dev)" >&2; exit 1; }

fixtures=$top/tests/php-ext/fixtures
phpt=$work/phpt
install=$phpt/install
mkdir -p "$phpt" "$install"
cp "$top"/tests/php-ext/*.phpt "$phpt/"

# mkbin SOURCE_DIR INSTALL_DIR: the storage of a fixture directory, as the installation's
# ".rules", with the lock file that image restores need.
mkbin() {
  local src=$work/src/$(basename "$1")
  mkdir -p "$src" "$2"
  cp -r "$1"/. "$src/"
  (cd "$src" && "$tool" mkbin >"$src/mkbin.log" 2>&1) || { cat "$src/mkbin.log" >&2; exit 1; }
  cp "$src/.rules" "$2/.rules"
  touch "$2/.vesk-lock"
}

# basic: the main rule set, its whitelists and the per-script rules.
mkbin "$fixtures/basic" "$install/basic"
mkdir -p "$work/src/per-script" "$install/basic/phptallow.compiled.rules"
sed "s|@TESTS@|$phpt|g" "$fixtures/per-script/rules.yaml" >"$work/src/per-script/rules.yaml"
(cd "$install/basic/phptallow.compiled.rules" && "$tool" mksbins "$work/src/per-script/rules.yaml" >/dev/null)
php -n "$top/tests/php-ext/make-whitelist.php" "$install/basic/rules_whitelist" "$phpt/whitelist.php" 1001
mkdir -p "$install/basic/applications"
php -n "$top/tests/php-ext/make-whitelist.php" "$install/basic/applications/demo_rules_whitelist" \
  "$phpt/whitelist_app.php" 1001
# start: a start-of-request rule.
mkbin "$fixtures/start" "$install/start"
# examples: the shipped example rules (examples/rules), as their walk-through installs them.
mkbin "$top/examples/rules" "$install/examples"
# v2: a version-2 pattern database, written by the test-side producer.
# shellcheck disable=SC2046
"${CXX:-g++}" -std=c++20 -O1 -Wall -Wextra -Werror -I"$top/tests/pattern-db" \
  "$top/tests/php-ext/make-pattern-db.cpp" "$top/tests/pattern-db/fixture_writer.cpp" \
  $(pkg-config --cflags --libs libhs libpcre) -o "$work/make-pattern-db"
mkdir -p "$install/v2"
"$work/make-pattern-db" "$install/v2/.rules.v2"
# empty: a lock file and nothing to attach to.
mkdir -p "$install/empty"
touch "$install/empty/.vesk-lock"

php=$(command -v php)
set +e
TEST_PHP_EXECUTABLE=$php NO_INTERACTION=1 REPORT_EXIT_STATUS=1 \
  php -n "$run_tests" -n -p "$php" -q --show-diff --no-progress --no-color -d "extension=$module" "$phpt" >"$work/run-tests.log" 2>&1
status=$?
set -e
cat "$work/run-tests.log"

expected=$(find "$phpt" -maxdepth 1 -name '*.phpt' | wc -l)
passed=$(grep -c '^PASS ' "$work/run-tests.log" || true)
if [ "$status" -ne 0 ] || [ "$passed" -ne "$expected" ]; then
  echo "php-ext: $passed of $expected tests passed" >&2
  exit 1
fi
echo "php-ext: $passed passed, 0 failed"
