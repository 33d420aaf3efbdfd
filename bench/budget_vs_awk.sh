#!/bin/bash
# Times `vasquil budget` over one bank statement CSV of about 1,000,000 lines (50 MB) against
# the plain ways of adding the same lines up: an awk sum and a Python csv loop. Prints the
# seconds and peak memory of the budget (the goal: under 10 s and under 10x the file), and
# its time as a multiple of each plain sum. With a second program, its workbook and CSV file
# are compared with the first's (they must be the same bytes).
#
#   bench/budget_vs_awk.sh build/cmd/vasquil/vasquil [OTHER_VASQUIL]
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 VASQUIL [OTHER_VASQUIL]" >&2; exit 2; }
program=$(realpath "$1")
other=${2:+$(realpath "$2")}
work=$(mktemp -d /tmp/corvalen-budget-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bank"
export CORVALEN_CATEGORIES_FILE=$work/categories.json

python3 - "$work/bank/big.csv" <<'EOF'
import sys
shops = ["Corner Market", "Shell Station 4411", "Blue Bistro", "Electric Company", "Netflix",
         "City Pharmacy", "Office Depot", "Transfer to savings", "Parking garage", "Salary ACME Corp"]
lines = ["Date,Description,Amount,Balance\r\n"]
balance, written, i = 100000000, 0, 0
while written < 50 << 20:
    cents = 250000 if i % 10 == 9 else -(100 + (i * 7919) % 20000)
    balance += cents
    line = "2024-%02d-%02d,%s #%d,%s%d.%02d,%d.%02d\r\n" % (
        i // 28 % 12 + 1, i % 28 + 1, shops[i % 10], i % 997, "-" if cents < 0 else "",
        abs(cents) // 100, abs(cents) % 100, balance // 100, balance % 100)
    lines.append(line)
    written += len(line)
    i += 1
open(sys.argv[1], "w", newline="").write("".join(lines))
print("statement: %d lines, %.1f MB" % (i, written / (1 << 20)))
EOF
size=$(stat -c %s "$work/bank/big.csv")

# timed SECONDS_VAR COMMAND...: runs it, prints "seconds peak_kb".
timed() { /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1; cat "$work/time"; }

read -r awk_s _ < <(timed awk -F, 'NR > 1 { sum += $3 } END { printf "%.2f\n", sum }' "$work/bank/big.csv")
read -r py_s _ < <(timed python3 -c '
import csv, sys
total = 0
with open(sys.argv[1], newline="") as f:
    r = csv.reader(f); next(r)
    for row in r: total += round(float(row[2]) * 100)
print(total)' "$work/bank/big.csv")
echo "awk sum ${awk_s}s, python csv sum ${py_s}s"

budget() {
  read -r s kb < <(timed "$1" budget -q "$work/bank" --year 2024 --out "$work/out-$2")
  echo "$2: budget ${s}s, peak $((kb / 1024)) MB ($(echo "scale=1; $kb * 1024 / $size" | bc)x the file);" \
    "$(echo "scale=1; $s / $awk_s" | bc)x awk, $(echo "scale=1; $s / $py_s" | bc)x python"
}
budget "$program" first
if [ -n "$other" ]; then
  budget "$other" second
  for f in "Budget 2024.xlsx" "Budget 2024.csv"; do
    if cmp -s "$work/out-first/$f" "$work/out-second/$f"; then echo "$f: identical"; else echo "$f: DIFFERS"; fi
  done
fi
