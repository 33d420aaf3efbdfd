#!/usr/bin/env bash
# Installs what is missing, builds, and opens Corvalen's screen in the browser.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh -DCORVALEN_TESTS=OFF -DCORVALEN_BENCH=OFF
exec ./build/cmd/vasquil/vasquil "$@"
