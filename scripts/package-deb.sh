#!/usr/bin/env bash
# Builds the Debian package: a Release build of the program alone (no sanitizers, no test
# settings) in its own folder, with Debian's hardening flags, made into a .deb by CPack.
# Prints the package's path. Usage: scripts/package-deb.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-deb}"
# Without these the package cannot be made as Debian makes its own: say so, build nothing.
for tool in dpkg-buildflags cpack; do
  if ! command -v "$tool" >/dev/null; then
    echo "package-deb: $tool is missing (scripts/install-deps.sh installs it); no package built" >&2
    exit 1
  fi
done
mkdir -p "$build"
build="$(cd "$build" && pwd)"
# dpkg-buildflags answers the flags Debian builds its own packages with; hardening=+all adds
# bind-now to the default relro, fortify and stack protector.
# Debug information is left out (-g): the package is stripped anyway, and it halves the build.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# Their file prefix map names the sources from the project folder (as "./src/…"), wherever
# this script is run from.
export DEB_BUILD_PATH="$root"
flags() { for f in $(dpkg-buildflags --get "$1"); do [[ "$f" == -g ]] || printf '%s ' "$f"; done; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKL_SANITIZE=OFF -DKL_TEST_BUILD=OFF -DKL_BUILD_TESTS=OFF -DKL_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DCMAKE_MODULE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
# With tests and benchmarks off, everything left is what the package holds: the program, its
# web-process extension, the libraries they link and the packaging files.
ninja -C "$build" -j "${KL_JOBS:-$(nproc)}" --quiet
rm -f "$build"/korvelin-studio_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/korvelin-studio_*.deb
