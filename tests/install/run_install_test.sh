#!/bin/sh
# Installs the build into a temporary prefix and checks the tools there: make-storage,
# vesk-probe, vesk-lint and vesk-inspect side by side in bin/, their manual pages in
# share/man/man1 (and, with groff, free of formatting warnings), vesk-probe --from-sources
# running the make-storage beside it, with nothing of the build on PATH, and vesk-inspect
# reading a storage that make-storage built.
#
# usage: run_install_test.sh BUILD_DIR CMAKE SOURCE_DIR
set -eu
build_dir=$1
cmake=$2
source_dir=$3

work=$(mktemp -d -t vesk-install-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
prefix=$work/prefix
"$cmake" --install "$build_dir" --prefix "$prefix" >/dev/null

for f in bin/make-storage bin/vesk-probe bin/vesk-lint bin/vesk-inspect \
         share/man/man1/make-storage.1 share/man/man1/vesk-probe.1 share/man/man1/vesk-lint.1 \
         share/man/man1/vesk-inspect.1; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
if command -v groff >/dev/null; then
  for page in "$prefix"/share/man/man1/*.1; do
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || { echo "$page: $warnings" >&2; exit 1; }
  done
fi

"$prefix/bin/vesk-probe" --version | grep -q '^vesk-probe '
"$prefix/bin/vesk-lint" "$source_dir/examples/rules"
printf 'call system\n  param cat /etc/passwd\n  expect block 1001\n' >"$work/r.req"
PATH=/usr/bin:/bin "$prefix/bin/vesk-probe" --from-sources "$source_dir/examples/rules" "$work/r.req" >"$work/out"
grep -q '^summary: 1 expectations, 1 held, 0 failed$' "$work/out" || { cat "$work/out" >&2; exit 1; }
"$prefix/bin/vesk-inspect" --version | grep -q '^vesk-inspect '
mkdir "$work/rules"
cp "$source_dir"/examples/rules/* "$work/rules/"
(cd "$work/rules" && "$prefix/bin/make-storage" mkbin >/dev/null)
"$prefix/bin/vesk-inspect" --rule 1001 "$work/rules/.rules" >"$work/rule"
grep -q '^    action: "BLOCK"$' "$work/rule" || { cat "$work/rule" >&2; exit 1; }
