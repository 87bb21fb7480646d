#!/usr/bin/env bash
# Installs the outputs of make-storage into a module's installation directory without ever
# letting a running module see a half-written file.
#
#   scripts/install-storage.sh [--slot A|B] [--dumps] [--make-storage PATH] BUILD_DIR INSTALL_DIR
#
# BUILD_DIR is where make-storage ran: its ".rules" (from mkbin) and its per-script files
# ("autorules.slist" and "autorules.<64 hex digits>.srule", from mksbins) are installed,
# whichever of them are there.
#
#   --slot B (default)  the image goes to INSTALL_DIR/.rules
#   --slot A            the image goes to INSTALL_DIR/sigs/PA_RULES_VERSION/.rules
#   --dumps             memory-map dumps are made in place, next to each installed file
#   --make-storage P    the make-storage that makes the dumps (default: make-storage on PATH,
#                       else build/bin/make-storage of this tree)
#
# Every file is copied to a temporary name in its target directory, flushed to disk, and
# renamed over the old one; rename replaces a file in one step, so a process that opens or
# maps the name sees either the old file or the new one, whole. The per-script rule files go
# into place before the script list, so that the live list only ever names files that
# exist. A dump left over from an earlier storage would be taken before the new file (the
# per-script dumps are always preferred), so it is made anew (--dumps) or removed.
set -euo pipefail

usage() {
  sed -n '5,16p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

slot=B
dumps=0
make_storage=""
while [ $# -gt 0 ]; do
  case "$1" in
    --slot) [ $# -ge 2 ] || usage; slot=$2; shift 2 ;;
    --dumps) dumps=1; shift ;;
    --make-storage) [ $# -ge 2 ] || usage; make_storage=$2; shift 2 ;;
    -h|--help) usage ;;
    --*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
build_dir=$1
install_dir=$2
case "$slot" in
  A) image_dir=$install_dir/sigs/PA_RULES_VERSION ;;
  B) image_dir=$install_dir ;;
  *) usage ;;
esac
scripts_dir=$install_dir/phptallow.compiled.rules

if [ "$dumps" = 1 ] && [ -z "$make_storage" ]; then
  make_storage=$(command -v make-storage || true)
  [ -n "$make_storage" ] || make_storage=$(cd "$(dirname "$0")/.." && pwd)/build/bin/make-storage
fi
if [ "$dumps" = 1 ] && [ ! -x "$make_storage" ]; then
  echo "install-storage: no make-storage to make the dumps (--make-storage PATH)" >&2
  exit 1
fi

# The temporary file being written, removed if the script stops before it is renamed.
pending=""
trap '[ -z "$pending" ] || rm -f -- "$pending"' EXIT

# Copies source to directory/name: a temporary name in the same directory (the same file
# system, so the rename cannot turn into a copy), flushed, renamed, and the directory
# flushed so that the rename itself survives a crash.
place() {
  local source=$1 directory=$2 name=$3
  pending=$directory/.$name.install.$$
  cp -- "$source" "$pending"
  chmod 0644 -- "$pending"
  sync -- "$pending"
  mv -f -T -- "$pending" "$directory/$name"
  pending=""
  sync -- "$directory"
}

# The dump of directory/name: made in place by mkdump, which writes a temporary file in the
# same directory and renames it; without --dumps an earlier dump is removed instead.
refresh_dump() {
  local directory=$1 name=$2 dump=$3
  if [ "$dumps" = 1 ]; then
    (cd "$directory" && "$make_storage" mkdump "$name" "$dump" >/dev/null) || {
      echo "install-storage: mkdump $directory/$name failed" >&2
      exit 1
    }
  else
    rm -f -- "$directory/$dump"
  fi
}

if [ ! -f "$build_dir/.rules" ] && [ ! -f "$build_dir/autorules.slist" ]; then
  echo "install-storage: nothing to install in $build_dir (no .rules, no autorules.slist)" >&2
  exit 1
fi

mkdir -p -- "$install_dir"
# Images are restored under a shared lock on this file; without it only dumps attach.
[ -e "$install_dir/.vesk-lock" ] || : >"$install_dir/.vesk-lock"

if [ -f "$build_dir/.rules" ]; then
  mkdir -p -- "$image_dir"
  place "$build_dir/.rules" "$image_dir" .rules
  refresh_dump "$image_dir" .rules .rulesdump
  echo "installed $image_dir/.rules"
fi

if [ -f "$build_dir/autorules.slist" ]; then
  mkdir -p -- "$scripts_dir"
  count=0
  for file in "$build_dir"/autorules.*.srule; do
    name=${file##*/}
    # Only names of the form mksbins writes; the module takes no others from the list.
    [[ $name =~ ^autorules\.[0-9a-f]{64}\.srule$ ]] || continue
    place "$file" "$scripts_dir" "$name"
    refresh_dump "$scripts_dir" "$name" "${name%.srule}.sruledump"
    count=$((count + 1))
  done
  # The list last: the rule files it names are all in place by now.
  place "$build_dir/autorules.slist" "$scripts_dir" autorules.slist
  refresh_dump "$scripts_dir" autorules.slist autorules.slistdump
  echo "installed $scripts_dir/autorules.slist and $count rule files"
fi
