# Sourced by run.sh and test.sh: one line per step, and a build's progress in tenths, so
# that a first build of several minutes reads as progress rather than silence. Compiler
# output (which a clean build does not have) and errors pass through as they come.

step() { echo "$step_prefix: $*"; }

# build LABEL NINJA-ARGUMENTS...: the build's exit status.
build() {
  local label=$1 status
  shift
  set +e
  NINJA_STATUS="@@ %f/%t @@ " ninja "$@" 2>&1 | awk -v prefix="$step_prefix" -v label="$label" '
    /^ninja: Entering directory/ { next }
    /^ninja: no work to do/ { print prefix ": " label ": up to date"; fflush(); next }
    /^@@ [0-9]+\/[0-9]+ @@ / {
      split($2, p, "/")
      # The count of steps grows as ninja learns of more (a first build re-runs CMake first).
      if (p[2] != total) { total = p[2]; shown = int(p[1] * 10 / p[2]); print prefix ": " label ": " total " steps" }
      tenth = int(p[1] * 10 / p[2])
      if (tenth > shown) { print prefix ": " label ": " p[1] "/" p[2]; shown = tenth }
      fflush(); next
    }
    { print; fflush() }'
  status=${PIPESTATUS[0]}
  set -e
  return "$status"
}
