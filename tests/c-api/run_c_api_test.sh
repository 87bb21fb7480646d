#!/bin/sh
# Installs the runtime into a temporary prefix, checks what its shared library exports and
# that it never calls exit, and builds and runs the C test program against the installed
# header through pkg-config: once linked with the shared library, once with the static one.
#
# usage: run_c_api_test.sh BUILD_DIR CMAKE NM CC SOURCE EXPORTS_LIST [extra compiler flags...]
set -eu
build_dir=$1
cmake=$2
nm=$3
cc=$4
source=$5
exports=$6
shift 6

work=$(mktemp -d -t vesk-c-api-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
prefix=$work/prefix

"$cmake" --install "$build_dir" --prefix "$prefix" --component vesk_runtime >/dev/null
for f in include/vesk_runtime.h lib/pkgconfig/vesk-runtime.pc lib/libvesk-runtime.a lib/libvesk-runtime.so; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

# Exactly the functions of the public header are global in both libraries.
sort -u "$exports" >"$work/expected"
"$nm" -D --defined-only "$prefix/lib/libvesk-runtime.so" | awk '{print $NF}' | sort -u >"$work/exported.so"
# Unique ("u") symbols of the C++ library's own templates, which unoptimised builds emit,
# are merged by the linker with every other copy, so they cannot clash with the module's.
"$nm" -g --defined-only "$prefix/lib/libvesk-runtime.a" |
  awk 'NF == 3 && !($2 == "u" && $3 ~ /^_ZNSt/) {print $3}' | sort -u >"$work/exported.a"
for lib in so a; do
  if ! cmp -s "$work/exported.$lib" "$work/expected"; then
    echo "global symbols of libvesk-runtime.$lib differ from the public header (< library, > header):" >&2
    diff "$work/exported.$lib" "$work/expected" >&2 || true
    exit 1
  fi
done

# The runtime reports by result codes and never ends the module's process.
if "$nm" -D --undefined-only "$prefix/lib/libvesk-runtime.so" | awk '{print $NF}' | grep -Eq '^_?exit(@|$)'; then
  echo "libvesk-runtime.so calls exit" >&2
  exit 1
fi

PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH
cflags=$(pkg-config --cflags vesk-runtime)
libs=$(pkg-config --libs vesk-runtime)
static_libs=$(pkg-config --static --libs vesk-runtime | sed 's/-lvesk-runtime/-Wl,-Bstatic -lvesk-runtime -Wl,-Bdynamic/')
# The test writes compiled patterns itself.
pcre=$(pkg-config --cflags --libs libpcre)
warn="-std=c11 -Wall -Wextra -Wpedantic -Werror"

# shellcheck disable=SC2086
"$cc" $warn "$@" $cflags "$source" -o "$work/c_api_shared" $libs $pcre -Wl,-rpath,"$prefix/lib"
"$work/c_api_shared"

# shellcheck disable=SC2086
"$cc" $warn "$@" $cflags "$source" -o "$work/c_api_static" $static_libs $pcre
if ldd "$work/c_api_static" | grep -q libvesk-runtime; then
  echo "the static build still needs libvesk-runtime.so" >&2
  exit 1
fi
"$work/c_api_static"
