#!/usr/bin/env bash
# Installs what is needed, builds the shell and starts it on the sample site.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" >/dev/null
export KORVELIN_DESKTOP_ROOT="$root/sample-site/app"
exec "$build/korvelin-studio" "$@"
