#!/bin/bash
# Wall time of `vasquil text` against `pdftotext` on the same files in one run, each program
# started once per file (process start included), and the ratio of the two (ours over
# pdftotext's; below 1 means vasquil is faster).
#
#   bench/vs_pdftotext.sh                         # the large generated document and the corpus
#   bench/vs_pdftotext.sh a.pdf b.pdf             # these files as one set
#   VASQUIL=build/cmd/vasquil/vasquil ROUNDS=5 bench/vs_pdftotext.sh
#
# The corpus set is every PDF of testdata/corpus/pdf-text in which pdftotext finds a letter or a
# digit (a scan would send vasquil to OCR, which pdftotext does not do). Each set runs ROUNDS times
# (3 by default) and the fastest round of each program counts.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
vasquil=${VASQUIL:-$root/build/cmd/vasquil/vasquil}
rounds=${ROUNDS:-3}
command -v pdftotext >/dev/null || { echo "pdftotext is not installed" >&2; exit 1; }
[ -x "$vasquil" ] || { echo "no vasquil program at $vasquil (set VASQUIL)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# time_set NAME PROGRAM FILES...: the fastest of $rounds runs over all files, in seconds.
time_set() {
  local program=$1
  shift
  local best=""
  for ((r = 0; r < rounds; r++)); do
    local t0 t1
    t0=$(now)
    for f in "$@"; do
      if [ "$program" = pdftotext ]; then
        pdftotext -q "$f" - >/dev/null || true
      else
        "$vasquil" text -q "$f" >/dev/null 2>&1 || true
      fi
    done
    t1=$(now)
    best=$(awk -v a="$t0" -v b="$t1" -v best="$best" 'BEGIN { d = b - a; if (best == "" || d < best) best = d; printf "%.3f", best }')
  done
  echo "$best"
}

report() {
  local name=$1
  shift
  local ours theirs
  ours=$(time_set vasquil "$@")
  theirs=$(time_set pdftotext "$@")
  awk -v n="$name" -v c="$#" -v o="$ours" -v t="$theirs" \
    'BEGIN { printf "%-24s %4d files  vasquil %7.3f s  pdftotext %7.3f s  ratio %.2f\n", n, c, o, t, (t > 0 ? o / t : 0) }'
}

if [ $# -gt 0 ]; then
  report "given files" "$@"
  exit 0
fi

large=$work/large-300.pdf
python3 "$here/make_text_pdf.py" "$large" 300
report "large (300 pages)" "$large"

corpus=()
for f in "$root"/testdata/corpus/pdf-text/*.pdf; do
  if pdftotext -q "$f" - 2>/dev/null | grep -q '[[:alnum:]]'; then corpus+=("$f"); fi
done
report "corpus pdf-text" "${corpus[@]}"
