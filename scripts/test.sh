#!/usr/bin/env bash
# Installs what is missing (test tools included), builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --tests
bash scripts/build.sh
if [ -f tests/browser/package.json ] && command -v npm >/dev/null 2>&1; then
  (cd tests/browser && npm install --no-audit --no-fund --silent)
fi
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --parallel "$(nproc)" --timeout 900
# A short fuzzing run of the PDF reader, the text layer and the picture decoders on the
# committed seeds, when clang is here.
if [ -f scripts/fuzz.sh ] && command -v clang++ >/dev/null 2>&1; then
  bash scripts/fuzz.sh
fi
