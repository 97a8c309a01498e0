#!/usr/bin/env bash
# Installs what is needed, builds the test configuration (sanitizers on) and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="$root/build-test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKL_SANITIZE=ON -DKL_TEST_BUILD=ON >/dev/null
ninja -C "$build" >/dev/null
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
