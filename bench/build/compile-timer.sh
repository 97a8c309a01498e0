#!/usr/bin/env bash
# A compiler launcher that appends each compile's wall seconds, CPU seconds, peak memory (KB)
# and object file to $KL_COMPILE_LOG (measure.sh sets it).
out=""
prev=""
for arg in "$@"; do
  [[ "$prev" == "-o" ]] && out="$arg"
  prev="$arg"
done
exec /usr/bin/time -a -o "$KL_COMPILE_LOG" -f "%e %U %M $out" "$@"
