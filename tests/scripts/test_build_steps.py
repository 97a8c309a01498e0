"""scripts/build-steps.sh says a build's progress as it happens.

A stand-in for ninja passes on, through a FIFO, the lines this test writes one at a time;
each line's answer (or the next one's, for a line that is not said) must be read before the
next line is written. A filter that holds lines back until its input ends fails here at the
first line it should have said, after WAIT seconds, rather than by hanging.
"""
import os
import select
import signal
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "build-steps.sh")
WAIT = 20  # seconds for one line to come out; a line in time takes milliseconds

# The stand-in shows how it was called (on its standard error, which the build merges), then
# passes on the FIFO's lines and fails as ninja does.
RUN = r'''
set -euo pipefail
step_prefix=run
fifo=$2
source "$1"
ninja() { echo "called with: $* / $NINJA_STATUS" >&2; cat "$fifo"; return 3; }
status=0
build "building it" -C somewhere || status=$?
echo "status $status"
'''

# (a line ninja writes, the lines said for it)
ROWS = [
    ("ninja: Entering directory `/src/build'", []),
    ("@@ 0/20 @@ Re-running CMake...", ["run: building it: 20 steps"]),
    ("@@ 1/20 @@ Building CXX object a.o", []),
    ("@@ 2/20 @@ Building CXX object b.o", ["run: building it: 2/20"]),
    # Compiler output passes through byte for byte, spaces and backslashes included.
    ("  src/b.cpp:3:1: warning: \\t unused [-Wunused]  ", ["  src/b.cpp:3:1: warning: \\t unused [-Wunused]  "]),
    ("@@ 3/20 @@ Building CXX object c.o", []),
    # Ninja learned of more steps: the count is said again, and the tenth already said stays.
    ("@@ 4/40 @@ Re-running CMake...", ["run: building it: 40 steps"]),
    ("@@ 7/40 @@ Building CXX object d.o", []),
    ("@@ 8/40 @@ Building CXX object e.o", ["run: building it: 8/40"]),
    ("@@ 40/40 @@ Linking CXX executable korvelin-studio", ["run: building it: 40/40"]),
    ("ninja: no work to do.", ["run: building it: up to date"]),
]


class Output:
    """The script's standard output, read line by line with a deadline for each."""

    def __init__(self, fd):
        self.fd, self.buffer = fd, b""

    def line(self, after):
        deadline = time.monotonic() + WAIT
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError("nothing said within %d s after %s: lines are held back" % (WAIT, after))
            chunk = os.read(self.fd, 4096)
            if not chunk:
                raise AssertionError("the output ended after %s (left: %r)" % (after, self.buffer))
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()


def open_writer(fifo, proc):
    """The FIFO's writing end, once the stand-in has opened it for reading."""
    deadline = time.monotonic() + WAIT
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the stand-in never opened its FIFO (the script: %s)" % proc.poll())
            time.sleep(0.01)


class BuildSteps(unittest.TestCase):
    def test_each_line_is_said_before_the_next_is_written(self):
        with tempfile.TemporaryDirectory() as tmp:
            fifo = os.path.join(tmp, "ninja-output")
            os.mkfifo(fifo)
            proc = subprocess.Popen(["bash", "-c", RUN, "run", SCRIPT, fifo], stdout=subprocess.PIPE,
                                    start_new_session=True)
            writer = None
            try:
                out = Output(proc.stdout.fileno())
                self.assertEqual(out.line("the stand-in started"), "called with: -C somewhere / @@ %f/%t @@ ")
                writer = open_writer(fifo, proc)
                said = []
                for written, expected in ROWS:
                    os.write(writer, (written + "\n").encode())
                    for want in expected:
                        said.append(out.line("ninja wrote %r" % written))
                        self.assertEqual(said[-1], want, "after %r; said so far %r" % (written, said))
                # A last line without its line break is still said, then ninja's status is the build's.
                os.write(writer, b"ninja: build stopped: subcommand failed.")
                os.close(writer)
                writer = None
                self.assertEqual(out.line("ninja wrote its last line"), "ninja: build stopped: subcommand failed.")
                self.assertEqual(out.line("ninja ended"), "status 3")
                self.assertEqual(proc.wait(timeout=WAIT), 0)
            finally:
                if writer is not None:
                    os.close(writer)
                # The whole group: a filter or a stand-in left behind would hold the pipes.
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
                proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
