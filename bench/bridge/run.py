#!/usr/bin/env python3
"""Bridge benchmark: the machine's floor (a pipe ping-pong between two processes of its
own, floor.c), then a page in a real window under Xvfb measures, in the same run,
sequential round trips of a small command, the same calls with 64 in flight, raw bytes
through the bridge (a 64 MiB answer and a 64 MiB body), and plain fetch of the same
64 MiB from the app scheme (download and upload). Prints the figures; asserts nothing.

    bench/bridge/run.py [--placement free|same|split] [--sequential SECONDS] [path/to/korvelin-studio]

A call's cost depends on where the scheduler puts the two processes: on some machines a
wake-up across CPUs costs several times one on the same CPU, for the floor as for the
shell. So the run watches on which CPU the shell's and the page's main threads run during
each phase (the CPU field of /proc/<pid>/task/<tid>/stat, sampled every few milliseconds),
measures the floor with each placement, and compares a phase only with the floor of the
placement it had. --placement same holds the shell and its web process to one CPU, split
to one each, free (the default) leaves them to the scheduler. The figure to keep is each
side's own CPU time per call (its main thread's, and its whole process's), which depends
far less on placement than a rate.

--sequential SECONDS measures the sequential round trips alone, again and again for that
long, so that a profiler can be pointed at the two processes meanwhile.

The program must come from a build configured with -DKL_TEST_BUILD=ON (the benchmark uses
the test-only commands); a build without sanitizers gives the figures that matter.
"""
import collections
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import Shell  # noqa: E402

SIZE = 64 * 1024 * 1024
PATTERN = bytes((i * 31 + 7) & 255 for i in range(256)) * (SIZE // 256)
TICK_NS = 1e9 / os.sysconf("SC_CLK_TCK")


def two_cpus():
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        sys.exit("the benchmark needs two CPUs")
    return allowed[0], allowed[1]


def floors(program, a, b):
    """The floor as the scheduler places it, on one CPU, and on two."""
    run = lambda *cpus: float(subprocess.run([program, "200000", *map(str, cpus)], check=True,
                                             capture_output=True, text=True).stdout)
    return {"free": run(), "same": run(a, a), "split": run(a, b)}


def stat_fields(pid, tid):
    with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()  # from field 3 (state) on


def main_thread_cpu(pid):
    """Where the process's main thread last ran."""
    return int(stat_fields(pid, pid)[36])  # field 39, processor


def cpu_ns(pid):
    """(the main thread's CPU time, the whole process's, dead threads included), in ns."""
    with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
        main = int(f.read().split()[0])
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return main, (int(fields[11]) + int(fields[12])) * TICK_NS  # utime, stime


def web_processes(shell_pid):
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        if comm.startswith("WebKitWebProces") and int(text[text.rindex(")") + 2:].split()[1]) == shell_pid:
            out.append(int(name))
    return out


def hold_process(pid, cpu):
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            os.sched_setaffinity(int(tid), {cpu})
        except OSError:
            pass


class Watch:
    """Samples where both main threads run; takes each side's CPU time at a phase's ends."""

    def __init__(self, shell_pid, web_pid):
        self.pids = {"shell": shell_pid, "page": web_pid}
        self.phase = None
        self.samples = collections.defaultdict(list)  # phase -> [(shell cpu, page cpu)]
        self.start = {}
        self.figures = {}
        self.done = False
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while not self.done:
            phase = self.phase
            if phase is not None:
                try:
                    self.samples[phase].append(tuple(main_thread_cpu(p) for p in self.pids.values()))
                except OSError:
                    pass
            time.sleep(0.002)

    def marker(self, report):
        name, at = report["phase"], report["at"]
        times = {side: cpu_ns(pid) for side, pid in self.pids.items()}
        if at == "begin":
            self.start[name] = (time.monotonic(), times)
            self.phase = name
            return
        self.phase = None
        t0, before = self.start[name]
        calls = report["calls"]
        self.figures[name] = {
            "calls": calls,
            "seconds": time.monotonic() - t0,
            "per_call_us": {side: tuple((times[side][i] - before[side][i]) / calls / 1000 for i in (0, 1))
                            for side in self.pids},
        }

    def placement(self, name):
        samples = self.samples.get(name, [])
        if not samples:
            return None, "no samples"
        same = sum(1 for s, p in samples if s == p) / len(samples)
        where = lambda i: ", ".join("%d: %d%%" % (cpu, round(100 * n / len(samples)))
                                    for cpu, n in collections.Counter(s[i] for s in samples).most_common(3))
        kind = "same" if same >= 0.9 else "split" if same <= 0.1 else None
        text = "shell on CPU %s; page on CPU %s; on one CPU in %d%% of %d samples" % (
            where(0), where(1), round(100 * same), len(samples))
        return kind, text


def launcher(tmp, program, cpu):
    """A stand-in for the program that holds it (and so its web process) to one CPU."""
    path = os.path.join(tmp, "held-korvelin-studio")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec taskset -c %d "%s" "$@"\n' % (cpu, program))
    os.chmod(path, 0o755)
    return path


def main():
    args = sys.argv[1:]
    sequential, placement = None, "free"
    while args[:1] in (["--sequential"], ["--placement"]):
        if args[0] == "--sequential":
            sequential = float(args[1])
        else:
            placement = args[1]
            if placement not in ("free", "same", "split"):
                sys.exit("--placement is free, same or split")
        args = args[2:]
    program = os.path.abspath(args[0]) if args else os.path.join(ROOT, "build-platform-rel", "korvelin-studio")
    a, b = two_cpus()
    with tempfile.TemporaryDirectory() as tmp:
        floor_program = os.path.join(tmp, "floor")
        subprocess.run(["cc", "-O2", "-o", floor_program, os.path.join(HERE, "floor.c")], check=True)
        floor = floors(floor_program, a, b)
        os.environ["KL_PROGRAM"] = program if placement == "free" else launcher(tmp, program, a)
        shell = Shell(files={"big.bin": PATTERN})
        for name in os.listdir(os.path.join(HERE, "page")):
            with open(os.path.join(HERE, "page", name), "rb") as f:
                content = f.read()
            if sequential is not None and name == "index.html":
                content = content.replace(b"const only = null;", b"const only = { seconds: %f };" % sequential)
            shell.write_site_file(name, content)
        with shell:
            report, watch, seen = None, None, 0
            deadline = time.monotonic() + 600
            while report is None and time.monotonic() < deadline:
                reports = [r for _, r in shell.reports()]
                for r in reports[seen:]:
                    if "phase" in r:
                        if watch is None:
                            # The page's web process is the busiest one by now.
                            webs = web_processes(shell.proc.pid)
                            web = max(webs, key=lambda pid: cpu_ns(pid)[1])
                            if placement == "split":
                                hold_process(web, b)
                            watch = Watch(shell.proc.pid, web)
                        watch.marker(r)
                    elif "bench" in r:
                        report = r["bench"]
                seen = len(reports)
                time.sleep(0.01)
            if watch:
                watch.done = True
    if report is None:
        print("benchmark failed: no figures within 600 s")
        return 1
    if "error" in report:
        print("benchmark failed:", report["error"])
        return 1
    print("program: %s" % program)
    print("road: %s; placement asked: %s (CPUs %d and %d)" % (os.environ.get("KL_BRIDGE_PATH", "ring"), placement, a, b))
    print("floor, pipe ping-pong: %8.0f /s as placed, %8.0f /s on one CPU, %8.0f /s on two"
          % (floor["free"], floor["same"], floor["split"]))
    rt = report["roundTripsPerSecond"]
    for name, rate in (("warm-up", report.get("warmUpPerSecond")), ("sequential", rt),
                       ("64 in flight", report.get("inFlightPerSecond"))):
        if rate is None or name not in watch.figures:
            continue
        kind, where = watch.placement(name)
        against = ("%.2f of the floor on %s" % (rate / floor[kind], "one CPU" if kind == "same" else "two CPUs")
                   if kind and name != "64 in flight" else "no floor of its placement" if name != "64 in flight" else "")
        per = watch.figures[name]["per_call_us"]
        print("%s: %8.0f /s%s" % (name, rate, " (%s)" % against if against else ""))
        print("  where: %s" % where)
        print("  CPU per call: shell %.1f us (main thread %.1f), page %.1f us (main thread %.1f)"
              % (per["shell"][1], per["shell"][0], per["page"][1], per["page"][0]))
    if sequential is not None:
        print("each run of 3 x 50,000:", " ".join("%.0f" % r for r in report["runs"]))
        return 0
    print("bridge, 64 MiB answer:                 %8.1f MiB/s" % report["bridgeAnswerMiBps"])
    print("bridge, 64 MiB body:                   %8.1f MiB/s" % report["bridgeBodyMiBps"])
    print("fetch, 64 MiB download (app scheme):   %8.1f MiB/s" % report["fetchDownloadMiBps"])
    print("fetch, 64 MiB upload (app scheme):     %8.1f MiB/s" % report["fetchUploadMiBps"])
    print("bridge / fetch: answer %.1fx, body %.1fx" % (report["bridgeAnswerMiBps"] / report["fetchDownloadMiBps"],
                                                         report["bridgeBodyMiBps"] / report["fetchUploadMiBps"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
