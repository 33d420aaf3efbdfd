#!/usr/bin/env bash
# Checks that every C++ source (.cpp, .cc, .h, .hpp, .inc) a commit would hold (tracked, added, or new and not
# ignored, as the working tree has it) is formatted as the repo's .clang-format says, with
# clang-format 14 (Debian 12's, which the committed formatting was made with; another version
# lays some lines out differently). Names each file that is not and exits non-zero; fix them
# with `clang-format-14 -i FILE...`.
set -euo pipefail
# The tree to check: the argument, else the checkout this script is in.
cd "${1:-$(dirname "$0")/..}"

fmt=""
if command -v clang-format-14 >/dev/null 2>&1; then
  fmt=clang-format-14
elif command -v clang-format >/dev/null 2>&1 && clang-format --version | grep -q "version 14\."; then
  fmt=clang-format
else
  echo "format: clang-format 14 not found (bash scripts/deps.sh --tests installs it)" >&2
  exit 1
fi

# The sources a commit would hold: tracked and added files, and new ones git does not ignore (a
# file deleted from the working tree is not there to check); outside a git checkout, every
# source below the source folders. A folder holding a CMakeCache.txt is a build folder, whatever
# its name (CMake writes its own sources there): nothing below it is ours.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  builds=()
  while IFS= read -r c; do builds+=("$(dirname "$c")/"); done < <(git ls-files --others --exclude-standard -- '*CMakeCache.txt')
  files=()
  while IFS= read -r f; do
    [ -f "$f" ] || continue
    for b in "${builds[@]}"; do
      if [ "${f#"$b"}" != "$f" ]; then continue 2; fi
    done
    files+=("$f")
  done < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.cc' '*.h' '*.hpp' '*.inc' | sort -u)
else
  mapfile -t files < <(find internal pdf cmd bench fuzz tests cmake \
    \( -name testdata -o -name node_modules -o -type d -exec test -e '{}/CMakeCache.txt' ';' \) -prune -o \
    \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' -o -name '*.inc' \) -print | sort)
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "format: no source files found" >&2
  exit 1
fi

# One run over every file; each unformatted place is reported as "FILE:LINE:COL: error: ...".
out=$("$fmt" --dry-run --Werror --style=file "${files[@]}" 2>&1) && status=0 || status=$?
if [ "$status" -ne 0 ]; then
  mapfile -t bad < <(printf '%s\n' "$out" | sed -n -E 's/^(.+):[0-9]+:[0-9]+: (error|warning):.*/\1/p' | sort -u)
  if [ "${#bad[@]}" -eq 0 ]; then
    printf '%s\n' "$out" | tail -n 20
    echo "format: $fmt failed"
    exit 1
  fi
  echo "format: ${#bad[@]} file(s) not formatted with .clang-format ($fmt -i to fix):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "format: ${#files[@]} files formatted"
