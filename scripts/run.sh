#!/usr/bin/env bash
# Installs what is needed, builds the shell and starts it on the sample site. Only the program
# and its web-process extension are built (a Release build of their own, in build/), so a first
# start does not wait for the tests, and a second start begins at once.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
step_prefix=run
source "$root/scripts/build-steps.sh"

step "checking the Debian and npm packages it needs"
"$root/scripts/install-deps.sh"
build="$root/build"
step "configuring a Release build in build/"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKL_SANITIZE=OFF -DKL_TEST_BUILD=OFF \
  -DKL_BUILD_TESTS=OFF -DKL_BUILD_BENCH=OFF >/dev/null
build "building the program and its web-process extension" -C "$build" korvelin-studio klwebext
export KORVELIN_DESKTOP_ROOT="$root/sample-site/app"
# The data folder as the program finds it: $XDG_DATA_HOME when it is an absolute path, else
# ~/.local/share; then the bundle identifier the build was configured with.
data_home=${XDG_DATA_HOME:-}
[[ $data_home == /* ]] || data_home="${HOME:-~}/.local/share"
bundle_id=$(sed -n 's/^KL_BUNDLE_ID:[A-Z]*=//p' "$build/CMakeCache.txt")
step "starting the shell on sample-site/app (its start-up log: $data_home/$bundle_id/startup.log)"
exec "$build/korvelin-studio" "$@"
