#!/usr/bin/env bash
# Installs what is missing (test tools included), builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --tests
# Tests on, whatever an earlier `run.sh` left in the build cache; the library it built is kept.
bash scripts/build.sh -DCORVALEN_TESTS=ON -DCORVALEN_BENCH=ON
if [ -f tests/browser/package.json ] && command -v npm >/dev/null 2>&1; then
  (cd tests/browser && npm install --no-audit --no-fund --silent)
fi
ctest --test-dir "${BUILD_DIR:-build}" --no-tests=error --output-on-failure --parallel "$(nproc)" --timeout 900
# A short fuzzing run of every fuzz target (the PDF reader, the text layer, the picture decoders,
# the JSON reader, DOCX, HL7, Touchstone, statement CSV and multipart uploads) from the committed
# seeds, about a minute in all, when clang is here. The seeds and past findings also run without
# clang, as the fuzz_replay_* tests above.
if [ -f scripts/fuzz.sh ] && command -v clang++ >/dev/null 2>&1; then
  bash scripts/fuzz.sh
fi
