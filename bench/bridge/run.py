#!/usr/bin/env python3
"""Bridge benchmark: the machine's floor (a pipe ping-pong between two processes of its
own, floor.c), then a page in a real window under Xvfb measures, in the same run,
sequential round trips of a small command, the same calls with 64 in flight, raw bytes
through the bridge (a 64 MiB answer and a 64 MiB body), and plain fetch of the same
64 MiB from the app scheme (download and upload). Prints the figures; asserts nothing.

    bench/bridge/run.py [--sequential SECONDS] [path/to/korvelin-studio]

--sequential SECONDS measures the sequential round trips alone, again and again for that
long, so that a profiler can be pointed at the two processes meanwhile.

The program must come from a build configured with -DKL_TEST_BUILD=ON (the benchmark uses
the test-only commands); a build without sanitizers gives the figures that matter.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import Shell  # noqa: E402

SIZE = 64 * 1024 * 1024
PATTERN = bytes((i * 31 + 7) & 255 for i in range(256)) * (SIZE // 256)


def floor():
    with tempfile.TemporaryDirectory() as tmp:
        program = os.path.join(tmp, "floor")
        subprocess.run(["cc", "-O2", "-o", program, os.path.join(HERE, "floor.c")], check=True)
        return float(subprocess.run([program], check=True, capture_output=True, text=True).stdout)


def main():
    args = sys.argv[1:]
    sequential = None
    if args[:1] == ["--sequential"]:
        sequential = float(args[1])
        args = args[2:]
    if args:
        os.environ["KL_PROGRAM"] = os.path.abspath(args[0])
    os.environ.setdefault("KL_PROGRAM", os.path.join(ROOT, "build-platform-rel", "korvelin-studio"))
    pipe = floor()
    shell = Shell(files={"big.bin": PATTERN})
    for name in os.listdir(os.path.join(HERE, "page")):
        with open(os.path.join(HERE, "page", name), "rb") as f:
            content = f.read()
        if sequential is not None and name == "index.html":
            content = content.replace(b"const only = null;", b"const only = { seconds: %f };" % sequential)
        shell.write_site_file(name, content)
    with shell:
        report = shell.wait_for(lambda r: "bench" in r, timeout=600)["bench"]
    if "error" in report:
        print("benchmark failed:", report["error"])
        return 1
    rt = report["roundTripsPerSecond"]
    if sequential is not None:
        print("floor, pipe ping-pong:                 %8.0f /s" % pipe)
        print("small command, sequential round trips: %8.0f /s (%.2f of the floor)" % (rt, rt / pipe))
        print("each run of 3 x 50,000:", " ".join("%.0f" % r for r in report["runs"]))
        return 0
    print("program: %s" % os.environ["KL_PROGRAM"])
    print("road: %s" % os.environ.get("KL_BRIDGE_PATH", "ring"))
    print("floor, pipe ping-pong:                 %8.0f /s" % pipe)
    print("small command, sequential round trips: %8.0f /s (%.2f of the floor)" % (rt, rt / pipe))
    warm = report["warmUpPerSecond"]
    print("  (its first 3 s of calls, warming up:  %8.0f /s (%.2f of the floor))" % (warm, warm / pipe))
    print("small command, 64 in flight:           %8.0f /s" % report["inFlightPerSecond"])
    print("bridge, 64 MiB answer:                 %8.1f MiB/s" % report["bridgeAnswerMiBps"])
    print("bridge, 64 MiB body:                   %8.1f MiB/s" % report["bridgeBodyMiBps"])
    print("fetch, 64 MiB download (app scheme):   %8.1f MiB/s" % report["fetchDownloadMiBps"])
    print("fetch, 64 MiB upload (app scheme):     %8.1f MiB/s" % report["fetchUploadMiBps"])
    print("bridge / fetch: answer %.1fx, body %.1fx" % (report["bridgeAnswerMiBps"] / report["fetchDownloadMiBps"],
                                                         report["bridgeBodyMiBps"] / report["fetchUploadMiBps"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
