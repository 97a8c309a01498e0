"""Quitting with file panels open: the panels hold no thread while they wait (a command
on the blocking pool is answered with more panels open than the pool has threads), a
panel past the most that may be open at once is answered with its failure, and SIGTERM
ends the program, marking "exit requested", with every open panel answered as
cancelled."""
import os
import re
import shutil
import signal
import time
import unittest

from files_panel_driver import panel
from harness import Shell, main


class PanelQuit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("xdotool"):
            raise unittest.SkipTest("xdotool is not installed")
        with Shell(pages="panel_quit", window_manager=True) as shell:
            cls.opened = shell.wait_for(lambda r: "opened" in r)["opened"]
            panel(shell, "Pending panel 0")
            # The page's calls reach the program one by one: the last is refused only once all
            # the others hold their panels, so the program is not ended before they all do.
            deadline = time.monotonic() + 60
            while "failed busy" not in cls.logged(shell) and time.monotonic() < deadline:
                time.sleep(0.1)
            # The program alone: its web process must live on to hear the answers.
            os.kill(shell.proc.pid, signal.SIGTERM)
            cls.status = shell.wait_for_exit(30)
            with open(shell.data_file("startup.log")) as f:
                cls.log = f.read()
            # The web process writes what its page logs after the program has gone.
            deadline = time.monotonic() + 20
            while len(cls.answers(cls.logged(shell))) < cls.opened and time.monotonic() < deadline:
                time.sleep(0.1)
            cls.console = cls.logged(shell)

    @staticmethod
    def logged(shell):
        # WebKit writes a page's console to either stream, depending on the web process.
        text = ""
        for path in (shell.stdout_path, shell.stderr_path):
            with open(path, errors="replace") as f:
                text += f.read()
        return text

    @staticmethod
    def answers(console):
        return dict(re.findall(r"kl-panel-answer (\d+) (.*)", console))

    def test_sigterm_ends_the_program(self):
        self.assertEqual(self.status, 0)
        self.assertTrue(self.log.rstrip().endswith("exit requested"), self.log)

    def test_open_panels_are_answered_as_cancelled(self):
        answers = sorted(self.answers(self.console).values())
        self.assertEqual(answers, ["failed busy: too many panels are open"] + ["null"] * (self.opened - 1),
                         self.console)


if __name__ == "__main__":
    main()
