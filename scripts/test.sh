#!/usr/bin/env bash
# Installs what is needed, builds the test configuration (sanitizers on) and runs every test.
# Usage: scripts/test.sh [--quick]
#   --quick  builds and runs only the unit tests, for fast local work (CI runs everything).
# At its end it prints how long each step took and the ten slowest tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

step_prefix=test
source "$root/scripts/build-steps.sh"

started=$SECONDS
step "checking the Debian and npm packages it needs"
"$root/scripts/install-deps.sh"
deps_done=$SECONDS

build="$root/build-test"
step "configuring the test build (sanitizers on) in build-test/"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKL_SANITIZE=ON -DKL_TEST_BUILD=ON >/dev/null
targets=()
((quick)) && targets=(unit_tests)
build "building $( ((quick)) && echo "the unit tests" || echo "the program, its tests and benchmarks")" \
  -C "$build" "${targets[@]}"
build_done=$SECONDS
step "running $( ((quick)) && echo "the unit tests" || echo "every test") (ctest)"

cd "$build"
filter=()
((quick)) && filter=(-L unit)
log="$build/Testing/test-output.txt"
mkdir -p "$(dirname "$log")"
set +e
ctest --output-on-failure -j "$(nproc)" --timeout 600 "${filter[@]}" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
tests_done=$SECONDS

minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
echo
echo "time: dependencies $(minutes $((deps_done - started))), build $(minutes $((build_done - deps_done))), tests $(minutes $((tests_done - build_done))), total $(minutes $((tests_done - started)))"
echo "slowest tests:"
# ctest's result lines: "  12/770 Test  #34: name ....   Passed    1.23 sec"
# awk reads to the end (head would close the pipe early and sort would die of SIGPIPE under
# pipefail), and the summary never changes the exit status: that is the tests' alone.
{ grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$log" |
  sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec.*$/\2 \1/' |
  sort -rn | awk 'NR <= 10 { printf "  %8.1f s  %s\n", $1, $2 }'; } || true
exit "$status"
