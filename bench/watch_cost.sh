#!/bin/bash
# The cost of `vasquil watch --once` as the inbox and the sheet grow: inboxes of 250, 1,000 and
# 5,000 new text invoices read into a new sheet, and NEW (100) invoices read into a sheet that
# holds SHEET_ROWS (50,000) rows already (with their records in the watch state). Prints for each
# case the rows written, the CPU time (user + system), the CPU time per new row, the peak resident
# memory and the wall time. A row costs the same however long the sheet is when the CPU time per
# row stays about the same from the smallest case to the largest, and the peak memory stays flat.
# A run is cut off after LIMIT seconds (600); its rows so far are counted.
#
#   bench/watch_cost.sh                                      # build/cmd/vasquil/vasquil
#   VASQUIL=old/vasquil FILES="250 1000" SHEET_ROWS=50000 NEW=20 bench/watch_cost.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
vasquil=${VASQUIL:-$root/build/cmd/vasquil/vasquil}
sizes=${FILES-250 1000 5000}
sheet_rows=${SHEET_ROWS:-50000}
new=${NEW:-100}
limit=${LIMIT:-600}
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian package time)" >&2; exit 1; }
[ -x "$vasquil" ] || { echo "no vasquil program at $vasquil (set VASQUIL)" >&2; exit 1; }

work=$(mktemp -d /tmp/corvalen-watch-cost-XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT; echo "work: $work" >&2
vendors=("Acme Supply Co." "Corner Market" "Blue Bistro" "City Pharmacy" "Office Depot")

# N invoices numbered from FIRST into the folder.
invoices() {
  local dir=$1 first=$2 n=$3
  mkdir -p "$dir"
  for ((i = first; i < first + n; i++)); do
    printf 'INVOICE\n%s\n123 Main Street\nInvoice Number: INV-%06d\nDate: 03/%02d/2024\nBill To: Jane Doe\n\nWidgets  %d x 4.50\nSubtotal: $%d.00\nTax: $1.20\nTotal: $%d.20\n' \
      "${vendors[$((i % 5))]}" $i $((i % 28 + 1)) $((i % 9 + 1)) $((i % 90 + 10)) $((i % 90 + 11)) \
      >"$dir/$(printf '%06d' $i)-invoice.txt"
  done
}

# One watch run over the case's inbox; prints the case's line.
measure() {
  local label=$1 case_dir=$2 rows_before=$3
  local status=0
  env -u CORVALEN_WATCH_STATE_FILE HOME="$case_dir/home" CORVALEN_WORKSPACE="$case_dir/ws" \
    /usr/bin/time -f '%M %U %S %e' -o "$case_dir/time.log" \
    timeout -s INT "$limit" "$vasquil" watch --once "$case_dir/inbox" >"$case_dir/out.log" 2>"$case_dir/err.log" ||
    status=$?
  local rows
  rows=$(($(wc -l <"$case_dir/inbox/Corvalen sheet.csv") - 1 - rows_before))
  awk -v label="$label" -v rows="$rows" -v status="$status" 'END {
    cpu = $2 + $3
    printf "%-22s  %6d  %8.2f  %10.1f  %8.0f  %7.1f%s\n", label, rows, cpu, (rows > 0 ? 1000 * cpu / rows : 0),
      $1 / 1024, $4, (status == 0 ? "" : "  (stopped after " $4 " s)")
  }' "$case_dir/time.log"
}

printf '%-22s  %6s  %8s  %10s  %8s  %7s\n' case rows 'CPU s' 'CPU ms/row' 'peak MiB' 'wall s'
for n in $sizes; do
  case_dir=$work/inbox-$n
  invoices "$case_dir/inbox" 0 "$n"
  measure "$n new files" "$case_dir" 0
done

if [ "$sheet_rows" -gt 0 ]; then
  case_dir=$work/sheet-$sheet_rows
  mkdir -p "$case_dir/ws" "$case_dir/inbox"
  # A sheet of SHEET_ROWS rows the watch wrote before, and the state that remembers them.
  python3 - "$case_dir/inbox" "$case_dir/ws/watch-processed.json" "$sheet_rows" <<'EOF'
import csv, hashlib, json, sys
inbox, state_path, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
by_hash = {}
with open(inbox + "/Corvalen sheet.csv", "w", newline="") as f:
    w = csv.writer(f, lineterminator="\n")
    w.writerow(["date", "vendor", "category", "how_decided", "document_type", "total", "tax",
                "currency", "file", "path", "sha256"])
    for i in range(n):
        name = "old-%06d-invoice.txt" % i
        h = hashlib.sha256(name.encode()).hexdigest()
        w.writerow(["2023-%02d-%02d" % (i % 12 + 1, i % 28 + 1), "Harbour Supplies Ltd.", "Office & supplies",
                    "word match: supplies", "invoice", "$%d.20" % (i % 900 + 10), "$1.20", "USD", name,
                    inbox + "/Filed/" + name, h])
        by_hash[h] = {"first_file": name, "first_seen": "2023-01-01T00:00:00+00:00",
                      "path": inbox + "/" + name, "size": 200}
with open(state_path, "w") as f:
    json.dump({"folder": inbox, "by_hash": by_hash}, f, indent=2)
    f.write("\n")
EOF
  invoices "$case_dir/inbox" 0 "$new"
  measure "$new new, $sheet_rows-row sheet" "$case_dir" "$sheet_rows"
fi
