#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build folder, and runs each on its seed corpus
# (fuzz/corpus/<target>/) and past findings (fuzz/findings/<target>/) for about FUZZ_SECONDS in
# total (default 60). Exits non-zero on a
# finding; the crashing input is kept under <build>/fuzz-artifacts/. Without clang it says so and
# succeeds. New inputs the fuzzer finds go to a temporary folder, never into the committed seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
  echo "fuzz: clang not found, fuzz targets skipped"
  exit 0
fi

build=${FUZZ_BUILD_DIR:-build-fuzz}
total=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-4}

targets=()
for f in fuzz/*_fuzz.cpp; do
  [ -e "$f" ] || continue
  targets+=("$(basename "$f" .cpp)")
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVALEN_FUZZ=ON -DCORVALEN_TESTS=OFF -DCORVALEN_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" --parallel "$jobs"

per=$((total / ${#targets[@]}))
if [ "$per" -lt 5 ]; then per=5; fi
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for t in "${targets[@]}"; do
  seeds="fuzz/corpus/$t"
  mkdir -p "$work/$t"
  # Past findings start the run too, except those not fixed yet ("open-...").
  for f in "fuzz/findings/$t"/*; do
    [ -f "$f" ] || continue
    case "$(basename "$f")" in open-* | README*) continue ;; esac
    cp "$f" "$work/$t/"
  done
  args=(-max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0
        -artifact_prefix="$artifacts/$t-")
  if [ -f "fuzz/$t.dict" ]; then args+=(-dict="fuzz/$t.dict"); fi
  dirs=("$work/$t")
  if [ -d "$seeds" ]; then dirs+=("$seeds"); fi
  echo "fuzz: $t for ${per}s"
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/fuzz/$t" "${args[@]}" "${dirs[@]}" >"$work/$t.log" 2>&1; then
    tail -n 60 "$work/$t.log"
    echo "fuzz: $t found a problem; input kept in $artifacts/"
    exit 1
  fi
  grep -E "^Done|#[0-9]+.*DONE" "$work/$t.log" | tail -n 1 || true
done
echo "fuzz: ${#targets[@]} target(s) ran without findings"
