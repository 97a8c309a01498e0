"""What a real start leaves in its start-up log when it goes wrong: the watchdog's line
when setup itself is held up, and the line of a fatal signal."""
import os
import shutil
import tempfile
import re
import signal
import time
import unittest

from harness import Shell, main


def log_text(shell):
    try:
        with open(shell.data_file("startup.log")) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for_text(shell, needle, timeout=90):
    deadline = time.monotonic() + timeout
    while needle not in log_text(shell):
        if time.monotonic() > deadline:
            raise AssertionError("no %r in the start-up log within %s s:\n%s\n%s"
                                 % (needle, timeout, log_text(shell), shell.output()))
        time.sleep(0.2)


class StartWatch(unittest.TestCase):
    def setUp(self):
        self.gate_folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.gate_folder, ignore_errors=True)

    def test_a_setup_stuck_on_a_read_is_logged_by_the_watchdog(self):
        gate = os.path.join(self.gate_folder, "go")
        # Test builds hold setup while the gate file is missing: a start stuck in setup.
        with Shell(pages="startup", env={"KL_TEST_HOLD_SETUP": gate}) as shell:
            wait_for_text(shell, "WATCHDOG 20 s after setup began")
            self.assertIn("[startlog-watchdog] WATCHDOG 20 s after setup began and the main window is not built yet; "
                          "last stage before this line: setup: begin (the app-data folder is known)\n",
                          log_text(shell))
            # Let setup go on: the start completes, and the quit is not held up by the
            # watchdog, which still waits for the page's look.
            open(gate, "w").close()
            shell.wait_for(lambda r: r.get("ready"))
            shell.proc.terminate()
            self.assertEqual(shell.wait_for_exit(30), 0)
            self.assertTrue(log_text(shell).endswith("] exit requested\n"))

    def test_a_fatal_signal_leaves_its_panic_line(self):
        with Shell(pages="startup") as shell:
            shell.wait_for(lambda r: r.get("ready"))
            os.kill(shell.proc.pid, signal.SIGSEGV)
            self.assertEqual(shell.wait_for_exit(30), -signal.SIGSEGV)
            self.assertRegex(log_text(shell),
                             r"\n\+ +\d+ ms \[[^\]\n]+\] PANIC panicked at pc 0x[0-9a-f]{16}:\nfatal signal SIGSEGV\n$")


if __name__ == "__main__":
    main()
