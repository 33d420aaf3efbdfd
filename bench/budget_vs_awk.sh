#!/bin/bash
# Times `vasquil budget` over two bank statement CSVs against the plain ways of adding the same
# lines up (an awk sum and a Python csv loop):
#   shops:  about 1,000,000 lines (50 MB) of ten shops repeated, as a year of card payments;
#   unique: 1,000,000 lines whose descriptions are all different (nothing to remember).
# Prints the seconds and peak memory of each budget run (the goal: under 10 s and under 3x the
# file, which each run's line says it is or is not). With a second program the two are run in
# pairs, one after the other, RUNS times (default 3), and the min and median of each are
# printed; their CSV files must be the same bytes and their workbooks the same sheets (the
# compressed bytes may differ).
#
#   bench/budget_vs_awk.sh build/cmd/vasquil/vasquil [OTHER_VASQUIL]
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 VASQUIL [OTHER_VASQUIL]" >&2; exit 2; }
program=$(realpath "$1")
other=${2:+$(realpath "$2")}
runs=${RUNS:-3}
work=$(mktemp -d /tmp/corvalen-budget-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/shops" "$work/unique"
export CORVALEN_CATEGORIES_FILE=$work/categories.json

python3 - "$work/shops/big.csv" "$work/unique/unique.csv" <<'EOF'
import sys
shops = ["Corner Market", "Shell Station 4411", "Blue Bistro", "Electric Company", "Netflix",
         "City Pharmacy", "Office Depot", "Transfer to savings", "Parking garage", "Salary ACME Corp"]

def write(path, count, describe, limit=None):
    lines = ["Date,Description,Amount,Balance\r\n"]
    balance, written, i = 100000000, 0, 0
    while (written < limit) if limit else (i < count):
        cents = 250000 if i % 10 == 9 else -(100 + (i * 7919) % 20000)
        balance += cents
        line = "2024-%02d-%02d,%s,%s%d.%02d,%d.%02d\r\n" % (
            i // 28 % 12 + 1, i % 28 + 1, describe(i), "-" if cents < 0 else "",
            abs(cents) // 100, abs(cents) % 100, balance // 100, balance % 100)
        lines.append(line)
        written += len(line)
        i += 1
    open(path, "w", newline="").write("".join(lines))
    print("%s: %d lines, %.1f MB" % (path.split("/")[-2], i, written / (1 << 20)))

write(sys.argv[1], 0, lambda i: "%s #%d" % (shops[i % 10], i % 997), limit=50 << 20)
write(sys.argv[2], 1000000, lambda i: "%s %07d" % (shops[i % 10].split()[0], i))
EOF

# timed COMMAND...: runs it, prints "seconds peak_kb".
timed() { /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1; cat "$work/time"; }

for set in shops unique; do
  csv=$(ls "$work/$set"/*.csv)
  size=$(stat -c %s "$csv")
  read -r awk_s _ < <(timed awk -F, 'NR > 1 { sum += $3 } END { printf "%.2f\n", sum }' "$csv")
  read -r py_s _ < <(timed python3 -c '
import csv, sys
total = 0
with open(sys.argv[1], newline="") as f:
    r = csv.reader(f); next(r)
    for row in r: total += round(float(row[2]) * 100)
print(total)' "$csv")
  echo "$set: awk sum ${awk_s}s, python csv sum ${py_s}s"
  programs=("$program")
  [ -n "$other" ] && programs+=("$other")
  for k in $(seq 1 "$runs"); do
    for p in "${!programs[@]}"; do
      rm -rf "$work/out-$set-$p"
      read -r s kb < <(timed "${programs[$p]}" budget -q "$work/$set" --year 2024 --out "$work/out-$set-$p")
      echo "$s $kb" >> "$work/times-$set-$p"
      echo "  run $k, program $((p + 1)): ${s}s, peak $((kb / 1024)) MB" \
        "($(echo "scale=2; $kb * 1024 / $size" | bc)x the file;" \
        "$([ $((kb * 1024)) -lt $((3 * size)) ] && echo "under" || echo "OVER") the 3x goal)"
    done
  done
  for p in "${!programs[@]}"; do
    python3 - "$work/times-$set-$p" "$size" "$awk_s" "$py_s" "$set" "$((p + 1))" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
secs = sorted(float(r[0]) for r in rows)
peaks = sorted(int(r[1]) * 1024 for r in rows)
size, awk, py = int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
print("%s, program %s: budget min %.2fs median %.2fs; peak min %.0f MB median %.0f MB (%.1fx the file);"
      " %.1fx awk, %.1fx python" % (sys.argv[5], sys.argv[6], secs[0], statistics.median(secs),
      peaks[0] / 2**20, statistics.median(peaks) / 2**20, statistics.median(peaks) / size,
      statistics.median(secs) / awk if awk else 0, statistics.median(secs) / py if py else 0))
EOF
  done
  if [ -n "$other" ]; then
    a="$work/out-$set-0/Budget 2024"; b="$work/out-$set-1/Budget 2024"
    if cmp -s "$a.csv" "$b.csv"; then echo "$set: Budget 2024.csv identical"; else echo "$set: Budget 2024.csv DIFFERS"; fi
    python3 - "$a.xlsx" "$b.xlsx" "$set" <<'EOF'
import sys, zipfile
za, zb = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2])
same = za.namelist() == zb.namelist() and all(za.read(n) == zb.read(n) for n in za.namelist())
print("%s: Budget 2024.xlsx %s" % (sys.argv[3], "same sheets" if same else "sheets DIFFER"))
EOF
  fi
done
