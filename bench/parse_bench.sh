#!/usr/bin/env bash
# Time and peak memory of `vasquil parse` on inputs that stress it: plain-text files of
# invoice-like lines where every field rule finds a candidate every few dozen bytes, once with
# the same twenty invoices over and over (repeats.txt: few distinct values) and once with every
# value new (unique.txt: the answer itself lists thousands of conflicts and sources), and a
# Touchstone sweep of many points (the answer is a long table). Each program is run RUNS times per input, turn about, and
# the min and median wall time and peak resident size are printed, with the peak as a multiple
# of the input size.
#
#   bench/parse_bench.sh build/cmd/vasquil/vasquil                  # one program
#   bench/parse_bench.sh /tmp/old/vasquil build/cmd/vasquil/vasquil  # paired runs, before and after
#
# TEXT_MB (default 64) sizes the text file, POINTS (default 100000) the sweep, RUNS (default 3).
# The outputs of the programs are compared byte for byte; a difference is said.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 VASQUIL [VASQUIL...]" >&2
  exit 2
fi
TEXT_MB=${TEXT_MB:-64}
POINTS=${POINTS:-100000}
RUNS=${RUNS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$TEXT_MB" "$POINTS" <<'EOF'
import sys
work, mb, points = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for name, cycle in (("repeats.txt", 20), ("unique.txt", None)):
    with open(f"{work}/{name}", "w") as f:
        size, i = 0, 0
        while size < mb << 20:
            n = i % cycle if cycle else i
            i += 1
            block = (f"BOLT & NUT CO - INVOICE\nInvoice #: A-{n}\nDate: {n % 28 + 1:02d}/{n % 12 + 1:02d}/2024\n"
                     f"Bill To: Customer {n}\nAddress: {n} Main Street, Springfield 6{n % 10000:04d}\n"
                     f"Phone (555) 123-{n % 10000:04d}  email billing{n}@example.com\n"
                     f"Widget x{n % 9 + 1} 12.50 34.75 {n}.00\nTotal Due: ${n % 900 + 100},{n % 1000:03d}.{n % 100:02d}\n\n")
            f.write(block)
            size += len(block)
with open(f"{work}/sweep.s2p", "w") as f:
    f.write("! bench sweep\n# GHz S MA R 50\n")
    for i in range(points):
        fr = 0.01 + i * 0.001
        f.write(f"{fr:.6f} 0.{i % 97 + 1:02d} {-(i % 180)} 0.5 {i % 90} 0.01 {i % 45} 0.{i % 89 + 1:02d} {i % 120}\n")
EOF

# One run: prints "seconds max_rss_kib" and keeps the output for the comparison.
run_one() {
  local prog=$1 input=$2 out=$3
  /usr/bin/time -f '%e %M' -o "$work/time" "$prog" parse "$input" >"$out" 2>/dev/null || true
  cat "$work/time"
}

for input in repeats.txt unique.txt sweep.s2p; do
  size=$(stat -c %s "$work/$input")
  echo "== $input ($((size / 1024)) KiB)"
  declare -A secs=() rss=()
  for ((r = 0; r < RUNS; r++)); do
    i=0
    for prog in "$@"; do
      read -r s m < <(run_one "$prog" "$work/$input" "$work/out.$i")
      secs[$i]+="$s "
      rss[$i]+="$m "
      i=$((i + 1))
    done
  done
  i=0
  for prog in "$@"; do
    python3 - "$prog" "$size" "${secs[$i]}" "${rss[$i]}" <<'EOF'
import statistics, sys
prog, size = sys.argv[1], int(sys.argv[2])
secs = sorted(float(x) for x in sys.argv[3].split())
rss = sorted(int(x) for x in sys.argv[4].split())
print(f"{prog}: time min {secs[0]:.2f} s median {statistics.median(secs):.2f} s; "
      f"peak min {rss[0] / 1024:.0f} MiB median {statistics.median(rss) / 1024:.0f} MiB "
      f"({statistics.median(rss) * 1024 / size:.2f}x the input)")
EOF
    if [ "$i" -gt 0 ] && ! cmp -s "$work/out.0" "$work/out.$i"; then
      echo "  output differs from the first program's"
    fi
    i=$((i + 1))
  done
  unset secs rss
done
