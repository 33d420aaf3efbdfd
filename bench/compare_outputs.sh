#!/bin/bash
# Runs two builds of vasquil over every file of the corpus (or the given files) and lists the
# files whose `text` output, exit code or `parse --raw` JSON differ between them. A change meant
# only to make reading faster must list none.
#
#   bench/compare_outputs.sh OLD_VASQUIL NEW_VASQUIL [FILES...]
#   JOBS=4 bench/compare_outputs.sh /tmp/old/vasquil build/cmd/vasquil/vasquil
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 OLD_VASQUIL NEW_VASQUIL [FILES...]" >&2; exit 2; }
old=$(realpath "$1")
new=$(realpath "$2")
shift 2
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
jobs=${JOBS:-$(nproc)}

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <(find "$root/testdata/corpus" -type f ! -name 'README*' | sort)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run_one PROGRAM OUTDIR FILE: the text (with its exit code) and the parse JSON of one file. The
# parse JSON names the file by its absolute path, which is the same for both builds.
run_one() {
  local program=$1 out=$2 file=$3
  local key
  key=$(printf '%s' "$file" | md5sum | cut -c1-16)
  set +e
  "$program" text -q "$file" >"$out/$key.text" 2>/dev/null
  echo "exit $?" >>"$out/$key.text"
  "$program" parse -q --raw "$file" >"$out/$key.json" 2>/dev/null
  echo "exit $?" >>"$out/$key.json"
  set -e
  printf '%s\t%s\n' "$key" "$file" >>"$out/names"
}
export -f run_one

mkdir -p "$work/old" "$work/new"
for side in old new; do
  program=$old
  [ "$side" = new ] && program=$new
  printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -I{} bash -c 'run_one "$0" "$1" "$2"' "$program" "$work/$side" {}
done

differ=0
while IFS=$'\t' read -r key file; do
  for kind in text json; do
    if ! cmp -s "$work/old/$key.$kind" "$work/new/$key.$kind"; then
      echo "differs ($kind): ${file#"$root"/}"
      differ=$((differ + 1))
    fi
  done
done < <(sort -k2 "$work/old/names")
echo "${#files[@]} files, $differ outputs differ"
[ "$differ" -eq 0 ]
