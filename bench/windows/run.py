#!/usr/bin/env python3
"""Opening a window: from windows.open() in the suite hub to the new window's page having
finished loading, median of 20 windows (two rounds of 10), next to a minimal WebKitGTK program opening windows
that load the same page, in one run. Prints the figures; asserts nothing.

    bench/windows/run.py BUILD_DIR

BUILD_DIR must be configured with -DKL_TEST_BUILD=ON (the hub page uses the test entry) and
hold korvelin-studio, klwebext and bench/startup/bench_minimal_webkit; use one without
sanitizers for figures that matter.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import Display, Shell  # noqa: E402

ROUNDS = 2
WINDOWS = 10  # per round, after one that warms up; the hub page opens as many
APP_PAGE = os.path.join(HERE, "page", "apps", "bench", "index.html")
MARK = re.compile(r"^\+\s*(\d+) ms \[[^\]]*\] (.*)$")


def site_files():
    out = {}
    for folder, _, names in os.walk(os.path.join(HERE, "page")):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, os.path.join(HERE, "page"))] = f.read()
    return out


def marks(text):
    """The start-up log's marks: {stage: ms since the shell started} (the first of each)."""
    out = {}
    for line in text.splitlines():
        m = MARK.match(line)
        if m:
            out.setdefault(m.group(2), int(m.group(1)))
    return out


def shell_windows():
    shell = Shell(shell_json={"suite": True}, files=site_files())
    with shell:
        report = shell.wait_for(lambda r: "bench" in r, timeout=600)["bench"]
        with open(shell.data_file("startup.log")) as f:
            log = marks(f.read())
    if "error" in report:
        raise SystemExit("benchmark failed: " + report["error"])
    # The page's clock and the log's: the calibration mark was written between the two readings.
    tie = min(report["marks"], key=lambda m: m["after"] - m["before"])
    offset = log[tie["stage"]] - (tie["before"] + tie["after"]) / 2
    times = [log["window %s page finished loading" % o["id"]] - (o["at"] + offset) for o in report["opens"][1:]]
    # Half the reading interval plus the log's whole milliseconds.
    return times, (tie["after"] - tie["before"]) / 2 + 1


def minimal_windows(program):
    display = Display()
    home = tempfile.mkdtemp(prefix="kl-bench-")
    try:
        env = dict(os.environ, DISPLAY=display.name, HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_DATA_HOME=os.path.join(home, "data"), GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                   WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1", WEBKIT_DISABLE_COMPOSITING_MODE="1",
                   LIBGL_ALWAYS_SOFTWARE="1")
        done = subprocess.run([program, APP_PAGE, str(WINDOWS + 1)], env=env, capture_output=True, text=True,
                              timeout=600)
    finally:
        display.close()
        shutil.rmtree(home, ignore_errors=True)
    times = [float(line.split()[2]) for line in done.stdout.splitlines() if re.match(r"window \d+ ", line)]
    if len(times) != WINDOWS + 1:
        raise SystemExit("the minimal program failed:\n" + done.stderr[-4000:])
    return times[1:]


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    os.environ["KL_PROGRAM"] = os.path.join(build, "korvelin-studio")
    # Rounds of each in turn, so that a change in the machine's load falls on both.
    minimal, shell, error = [], [], 0
    for _ in range(ROUNDS):
        minimal += minimal_windows(os.path.join(build, "bench", "startup", "bench_minimal_webkit"))
        times, err = shell_windows()
        shell += times
        error = max(error, err)
    m, s = statistics.median(minimal), statistics.median(shell)
    print("windows: %d each (%d rounds of %d, each after one to warm up)" % (ROUNDS * WINDOWS, ROUNDS, WINDOWS))
    print("minimal WebKitGTK, new window to page loaded: median %6.1f ms (min %.1f, max %.1f)"
          % (m, min(minimal), max(minimal)))
    print("shell, windows.open() to page loaded:          median %6.1f ms (min %.1f, max %.1f)"
          % (s, min(shell), max(shell)))
    print("shell figures carry up to +/- %.1f ms from tying the page's clock to the start-up log's" % error)
    print("ratio shell/minimal: %.2f (target 1.25 or less)" % (s / m))
    return 0


if __name__ == "__main__":
    sys.exit(main())
