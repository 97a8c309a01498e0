#!/usr/bin/env bash
# build CLANGXX OUT SRC_ROOT SOURCES...: compile the fuzz target. A failure leaves its log and a
#   "failed" status instead of stopping the whole build; the test then fails with that log.
# run OUT CORPUS SECONDS: fuzz for a bounded time from a private copy of the seed corpus.
# missing: there is no clang++ to build the target with: skipped (exit 77).
set -u
mode="$1"; shift
if [[ "$mode" == missing ]]; then
  echo "clang++ not found: skipped"
  exit 77
fi
if [[ "$mode" == build ]]; then
  clangxx="$1" out="$2" src="$3"; shift 3
  rm -f "$out"
  if "$clangxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -I"$src" "$@" -o "$out" 2>"$out.log"; then
    echo built >"$out.status"
  else
    echo failed >"$out.status"
  fi
  exit 0
fi

out="$1" corpus="$2" seconds="$3"
if [[ "$(cat "$out.status" 2>/dev/null)" != built || ! -x "$out" ]]; then
  echo "the fuzz target did not build:"
  cat "$out.log" 2>/dev/null | head -n 60
  exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$corpus"/. "$work/"
cd "$work" && "$out" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$work" 2>&1 | tail -n 25
exit "${PIPESTATUS[0]}"
