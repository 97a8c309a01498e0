"""What a job starts ends with the program: an add-on job whose program ignores SIGTERM and
hides a descendant in a session of its own (setsid, then a second fork whose parent exits)
leaves no process behind when the program quits as asked (SIGTERM) or is killed outright
(SIGKILL, as a crash ends it). The job's processes are found by a mark in their
environment, across /proc."""
import os
import shutil
import signal
import tempfile
import unittest

from harness import Shell, main, wait_until

# The renderer on PATH puts the mark into the job's environment alone (not the shell's or
# WebKit's), then runs the job program, which hides its grandchild and waits for ever.
RENDERER = """#!/bin/sh
exec env KL_E2E_TREE_MARK="%s" /usr/bin/python3 -c '
import os, signal, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        open("escaped.tmp", "w").write(str(os.getpid()))
        os.rename("escaped.tmp", "escaped")
        while True:
            time.sleep(1)
    os._exit(0)
while True:
    time.sleep(1)
'
"""


def marked(mark):
    """The processes whose environment holds the mark."""
    entry = ("KL_E2E_TREE_MARK=" + mark).encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if entry in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            pass  # ended meanwhile, or not ours to read
    return found


def sessions(mark):
    """The sessions the marked processes are in."""
    found = set()
    for pid in marked(mark):
        try:
            found.add(os.getsid(pid))
        except OSError:
            pass
    return found


class JobTree(unittest.TestCase):
    def test_no_process_of_a_job_outlives_the_program(self):
        for how in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(ended_by=how.name):
                self.run_job_then_end_program(how)

    def run_job_then_end_program(self, how):
        world = tempfile.mkdtemp(prefix="kl-e2e-tree-")
        self.addCleanup(shutil.rmtree, world, ignore_errors=True)
        mark = "%d-%s" % (os.getpid(), how.name)
        os.makedirs(os.path.join(world, "bin"))
        renderer = os.path.join(world, "bin", "render")
        with open(renderer, "w") as f:
            f.write(RENDERER % mark)
        os.chmod(renderer, 0o755)
        env = {"PATH": os.path.join(world, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
        shell = Shell(pages=["job_package", "engines_tree"], env=env)
        conf = shell.data_file("engines.conf")
        os.makedirs(os.path.dirname(conf), exist_ok=True)
        with open(conf, "w") as f:
            f.write("allow:tree-addon:render\tallowed\n")
        with shell:
            started = shell.wait_for(lambda r: "id" in r or "refused" in r)
            self.assertIn("id", started, started)
            # The program, and its grandchild in a session of its own.
            wait_until(lambda: len(sessions(mark)) >= 2, "the job's hidden process", shell=shell)
            os.kill(shell.proc.pid, how)
            shell.wait_for_exit(30)
            wait_until(lambda: not marked(mark), lambda: "left behind: %s" % marked(mark), timeout=20, shell=shell)


if __name__ == "__main__":
    main()
