#!/usr/bin/env python3
"""Start-up of the shell on the sample hub next to a minimal WebKitGTK program loading the
same page, in one run, under one Xvfb.

    bench/startup/run.py BUILD_DIR [RUNS]

Use a build without sanitizers (scripts/run.sh makes one in build/). Prints, per program,
the median wall time from process start to the page having finished loading and the peak
resident memory of the UI process and its web process; for the shell also when the hub
window was built (from its start-up log).
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HUB = os.path.join(ROOT, "sample-site", "app")


def xvfb():
    r, w = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                              pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        number += os.read(r, 16)
    os.close(r)
    return server, ":" + number.decode().strip()


def base_env(display, home):
    env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1", HOME=home,
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_RUNTIME_DIR=os.path.join(home, "run"), KORVELIN_DESKTOP_ROOT=HUB,
               WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1", WEBKIT_DISABLE_COMPOSITING_MODE="1")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return env


def tree_rss_kib(pid):
    """Resident memory of a process and its descendants, in KiB (VmHWM: the peak)."""
    total = 0
    pids = [pid]
    while pids:
        p = pids.pop()
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                pids += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return total


def run_minimal(program, env):
    start = time.monotonic()
    proc = subprocess.Popen([program, os.path.join(HUB, "index.html")], env=env, stdout=subprocess.PIPE)
    peak = 0
    while proc.poll() is None:
        peak = max(peak, tree_rss_kib(proc.pid))
        time.sleep(0.01)
    wall = time.monotonic() - start
    built = None
    for line in proc.stdout.read().decode().splitlines():
        if line.startswith("window built"):
            built = int(line.split()[2])
    return wall, peak, built


def run_shell(program, env, home):
    log = os.path.join(home, "data", "app.korvelin.studio", "startup.log")
    if os.path.exists(log):
        os.remove(log)
    start = time.monotonic()
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak, built, wall = 0, None, None
    while wall is None and time.monotonic() - start < 60:
        peak = max(peak, tree_rss_kib(proc.pid))
        if os.path.exists(log):
            with open(log) as f:
                text = f.read()
            if "main page finished loading" in text:
                wall = time.monotonic() - start
                for line in text.splitlines():
                    if "setup: main window built" in line:
                        built = int(line.split("ms")[0].strip(" +"))
        time.sleep(0.005)
    proc.terminate()
    proc.wait()
    return wall, peak, built


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    shell = os.path.join(build, "korvelin-studio")
    minimal = os.path.join(build, "bench", "startup", "bench_minimal_webkit")
    server, display = xvfb()
    home = tempfile.mkdtemp(prefix="kl-bench-")
    try:
        env = base_env(display, home)
        run_minimal(minimal, env)  # warm the caches once for both
        m = [run_minimal(minimal, env) for _ in range(runs)]
        s = [run_shell(shell, env, home) for _ in range(runs)]
        m_wall = statistics.median(x[0] for x in m)
        s_wall = statistics.median(x[0] for x in s if x[0])
        print("runs: %d" % runs)
        print("minimal WebKitGTK: %.3f s wall, %.0f MiB peak, window built at %d ms"
              % (m_wall, max(x[1] for x in m) / 1024, statistics.median(x[2] for x in m)))
        print("shell (sample hub): %.3f s wall, %.0f MiB peak, hub window built at %d ms"
              % (s_wall, max(x[1] for x in s) / 1024, statistics.median(x[2] for x in s if x[2] is not None)))
        print("ratio shell/minimal: %.2f (target 1.15 or less); hub window target: 200 ms or less"
              % (s_wall / m_wall))
    finally:
        server.terminate()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
