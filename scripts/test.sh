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
