#!/usr/bin/env bash
# The format check sees what a commit would hold: in a scratch checkout, an unformatted file
# that is tracked, one that is added, and one that is new and not ignored each fail the check;
# an ignored one, one in a build folder (a folder holding a CMakeCache.txt) and a tracked file
# deleted from the working tree do not stop it.
set -euo pipefail
script="$(cd "$(dirname "$0")/.." && pwd)/scripts/check_format.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bad='int  main( ){return 0;}'
good=$'int main() { return 0; }'
fails=0

# A fresh checkout with one formatted tracked file; `change` then makes the case.
run_case() {
  local name=$1 want=$2 change=$3
  local dir="$work/$name"
  mkdir -p "$dir"
  cp "$root/.clang-format" "$dir/"
  (cd "$dir" && git init -q && printf '%s\n' "$good" >ok.cpp && printf 'ignored.cpp\n' >.gitignore &&
    git add . && git -c user.name=t -c user.email=t@t commit -qm base && eval "$change")
  local got=0
  bash "$script" "$dir" >"$dir.out" 2>&1 || got=$?
  if { [ "$want" = fail ] && [ "$got" -eq 0 ]; } || { [ "$want" = pass ] && [ "$got" -ne 0 ]; }; then
    echo "FAIL $name: wanted $want, exit $got"
    cat "$dir.out"
    fails=$((fails + 1))
  else
    echo "ok   $name ($want)"
  fi
}

run_case clean pass ':'
run_case tracked fail "printf '%s\n' '$bad' >ok.cpp"
run_case added fail "printf '%s\n' '$bad' >new.cpp && git add new.cpp"
run_case untracked fail "printf '%s\n' '$bad' >new.h"
run_case ignored pass "printf '%s\n' '$bad' >ignored.cpp"
run_case buildfolder pass "mkdir -p cmake-build-debug/CMakeFiles/3.25.1/CompilerIdCXX && printf '%s\n' '$bad' >cmake-build-debug/CMakeFiles/3.25.1/CompilerIdCXX/CMakeCXXCompilerId.cpp && touch cmake-build-debug/CMakeCache.txt"
run_case deleted pass "printf '%s\n' '$good' >two.cpp && git add two.cpp && rm ok.cpp"
exit "$fails"
