#!/usr/bin/env bash
# Installs the runtime from a CMake build into WORK/prefix and builds the PHP module of
# php-ext/ against that installation (through pkg-config, as a module author would) in
# WORK/ext. Prints the path of the built module.
#
# usage: scripts/build-php-ext.sh BUILD_DIR WORK
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd -P)
build_dir=${1:?usage: build-php-ext.sh BUILD_DIR WORK}
work=${2:?usage: build-php-ext.sh BUILD_DIR WORK}
[ -d "$work" ] || { echo "build-php-ext.sh: $work is not a directory" >&2; exit 1; }
for tool in php phpize php-config pkg-config; do
  command -v "$tool" >/dev/null || { echo "build-php-ext.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

cmake --install "$build_dir" --prefix "$work/prefix" --component vesk_runtime >/dev/null

# phpize and configure write into the source directory: build from a copy.
mkdir "$work/ext"
cp "$top"/php-ext/config.m4 "$top"/php-ext/*.c "$top"/php-ext/*.h "$work/ext/"
cd "$work/ext"
phpize >"$work/ext/phpize.log" 2>&1 || { cat "$work/ext/phpize.log" >&2; exit 1; }
PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig ./configure >"$work/ext/configure.log" 2>&1 ||
  { tail -n 30 "$work/ext/configure.log" >&2; exit 1; }
make -j"$(nproc)" CFLAGS="-O2 -g -Wall -Wextra -Wno-unused-parameter -Werror" >"$work/ext/make.log" 2>&1 ||
  { cat "$work/ext/make.log" >&2; exit 1; }
[ -f "$work/ext/modules/vesk.so" ] || { echo "build-php-ext.sh: no module was built" >&2; exit 1; }
echo "$work/ext/modules/vesk.so"
