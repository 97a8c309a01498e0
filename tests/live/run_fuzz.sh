#!/usr/bin/env bash
# build CLANGXX OUT SRC_ROOT SOURCES...: compile the fuzz target; a toolchain without libFuzzer
#   leaves a marker instead of failing the build.
# run OUT CORPUS SECONDS: fuzz for a bounded time from a private copy of the seed corpus;
#   exit 77 (skipped) when the target could not be built.
set -u
mode="$1"; shift
if [[ "$mode" == build ]]; then
  clangxx="$1" out="$2" src="$3"; shift 3
  if "$clangxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -I"$src" "$@" -o "$out" 2>"$out.log"; then
    echo built >"$out.status"
  else
    echo "unavailable: see $out.log" >"$out.status"
    rm -f "$out"
  fi
  exit 0
fi

out="$1" corpus="$2" seconds="$3"
if [[ ! -x "$out" ]]; then
  echo "fuzz target not built (clang with libFuzzer missing): skipped"
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$corpus"/. "$work/"
cd "$work" && "$out" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$work" 2>&1 | tail -n 25
exit "${PIPESTATUS[0]}"
