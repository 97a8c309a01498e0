#!/usr/bin/env bash
# Builds the test configuration from nothing in a folder of its own and prints the build's
# figures: wall time, the compilers' CPU time, the peak memory of one compiler process and the
# ten heaviest files. Usage: bench/build/measure.sh [cores]   (default: all; 2 pins the build
# to the first two cores with taskset, as a small CI machine would have)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cores="${1:-$(nproc)}"
build="$(mktemp -d)"
trap 'rm -rf "$build"' EXIT
export KL_COMPILE_LOG="$build/compiles.txt"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKL_SANITIZE=ON -DKL_TEST_BUILD=ON \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$root/bench/build/compile-timer.sh" \
  -DCMAKE_C_COMPILER_LAUNCHER="$root/bench/build/compile-timer.sh" >/dev/null
started=$SECONDS
taskset -c "0-$((cores - 1))" ninja -C "$build" -j "$cores" --quiet
wall=$((SECONDS - started))
python3 - "$KL_COMPILE_LOG" "$wall" "$cores" <<'PY'
import sys
rows = []
for line in open(sys.argv[1]):
    parts = line.split()
    if len(parts) == 4:
        rows.append((float(parts[1]), int(parts[2]), parts[3]))
wall, cores = int(sys.argv[2]), sys.argv[3]
print(f"cores {cores}: build {wall // 60}m{wall % 60:02d}s, {len(rows)} compiles, "
      f"compiler CPU {sum(r[0] for r in rows) / 60:.1f} min, peak compiler memory {max(r[1] for r in rows) / 1024:.0f} MiB")
print("heaviest files (CPU s, peak MiB):")
for cpu, mem, out in sorted(rows, reverse=True)[:10]:
    print(f"  {cpu:7.1f}  {mem / 1024:6.0f}  {out}")
PY
