#!/usr/bin/env bash
# Lists the functions of our own code that the program never reaches: every object of every
# library is linked into the program and the form module whole, with each function in a section
# of its own, and the linker names the sections nothing refers to. A function only a test calls is
# listed too (the program does not need it). Run before a change is handed in; it builds into
# build-unused/ (or $BUILD_DIR) and prints one demangled name a line, sorted.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-unused}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE= -DCORVALEN_TESTS=OFF -DCORVALEN_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-O0 -ffunction-sections" "${launcher[@]}" >/dev/null
cmake --build "$build" --target vasquil vasquil_forms --parallel "${JOBS:-$(nproc)}" >/dev/null

# The program's own link line, with our libraries taken whole and unused sections named.
removed() {  # removed TARGET OUTPUT
  local line
  line=$(ninja -C "$build" -t commands "$1" | tail -n 1)
  line=${line#*&& }
  line=${line%&& :*}
  # Our libraries, in their order, come where the first of them stood, before the system's.
  local head=() ours=() tail=() w skip=0
  for w in $line; do
    if [ $skip = 1 ]; then skip=0; continue; fi
    case $w in
      */libcorvalen_*.a) ours+=("$w") ;;
      -o) skip=1 ;;
      *) if [ ${#ours[@]} = 0 ]; then head+=("$w"); else tail+=("$w"); fi ;;
    esac
  done
  (cd "$build" && "${head[@]}" -o "$2" -Wl,--gc-sections -Wl,--print-gc-sections \
    -Wl,--whole-archive "${ours[@]}" -Wl,--no-whole-archive "${tail[@]}" 2>&1 >/dev/null) |
    sed -n "s/.*removing unused section '\.text\.\([^']*\)' in file '[^']*libcorvalen_[^']*'.*/\1/p" |
    sort -u
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
removed vasquil "$tmp/vasquil" >"$tmp/program"
removed vasquil_forms "$tmp/forms.so" >/dev/null
# A function the form module keeps is used, though the program itself never calls it.
nm --defined-only "$tmp/forms.so" | awk '{print $3}' | sort -u >"$tmp/forms"
# A function a test calls is used by that test: the tests' objects of the normal build (with
# tests on, $TEST_BUILD_DIR or build/) name what they call.
tests=${TEST_BUILD_DIR:-build}
: >"$tmp/tested"
if [ -d "$tests" ]; then
  find "$tests" -name '*_test.cpp.o' -o -name '*testsupport*.o' -o -name '*testbuilder*.o' |
    xargs -r nm -u --format=just-symbols 2>/dev/null | sort -u >"$tmp/tested"
else
  echo "no test build at $tests: functions only tests call are listed too" >&2
fi
sort -u "$tmp/forms" "$tmp/tested" >"$tmp/used"
# Only our own functions written out of line: what the compiler made from a header (a template,
# an inline function, a lambda, a copy or move) is left out.
comm -23 "$tmp/program" "$tmp/used" | c++filt |
  grep -E '^(\(anonymous namespace\)::)?(platform|pdf|docpipeline|xport|tools|vasquil)::' |
  grep -v -E '\]$|^[^(]*<|::operator=|::~|\{lambda' | sort -u
