# Sourced by run.sh and test.sh: one line per step, and a build's progress in tenths, so
# that a first build of several minutes reads as progress rather than silence. Compiler
# output (which a clean build does not have) and errors pass through as they come.

step() { echo "$step_prefix: $*"; }

# build LABEL NINJA-ARGUMENTS...: the build's exit status.
build() {
  local label=$1 status
  shift
  set +e
  NINJA_STATUS="@@ %f/%t @@ " ninja "$@" 2>&1 | build_progress "$label"
  status=${PIPESTATUS[0]}
  set -e
  return "$status"
}

# build_progress LABEL: ninja's output on standard input, said line by line as each comes.
# A read loop of the shell's own, not awk: Debian's awk (mawk) fills a whole block from a
# pipe before it looks at the first line, so a build's progress came minutes late.
build_progress() {
  local label=$1 line finished total=0 shown=0 tenth
  while IFS= read -r line || [[ -n $line ]]; do
    case $line in
      "ninja: Entering directory"*) ;;
      "ninja: no work to do"*) step "$label: up to date" ;;
      *)
        if [[ $line =~ ^@@\ ([0-9]+)/([1-9][0-9]*)\ @@\  ]]; then
          finished=$((10#${BASH_REMATCH[1]}))
          # The count of steps grows as ninja learns of more (a first build re-runs CMake first).
          if ((10#${BASH_REMATCH[2]} != total)); then
            total=$((10#${BASH_REMATCH[2]}))
            shown=$((finished * 10 / total))
            step "$label: $total steps"
          fi
          tenth=$((finished * 10 / total))
          if ((tenth > shown)); then
            step "$label: $finished/$total"
            shown=$tenth
          fi
        else
          printf '%s\n' "$line"
        fi
        ;;
    esac
  done
}
