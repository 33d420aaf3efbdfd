#!/usr/bin/env bash
# Configures and builds Corvalen in Release into ./build (or $BUILD_DIR). A compiler warning fails
# the build, for the run command and the test command alike: their objects are compiled with the
# same flags, so the one that runs second builds only what the first left out (the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
# CMake's file API answers a query that is there before CMake runs: the layering test reads the
# targets' links from its reply.
mkdir -p "$build/.cmake/api/v1/query"
: >"$build/.cmake/api/v1/query/codemodel-v2"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVALEN_WERROR=ON "$@"
cmake --build "$build" --parallel "$(nproc)"
