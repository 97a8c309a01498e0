"""Open consent panels hold no thread: fifty add-on starts ask at once, more than the
blocking pool has threads, and while nobody answers, reading a file and listing the
engines still answer within a second. Then the panels are answered one by one, Allow and
Don't allow in turn: each answer ends exactly one start, with the outcome that answer
gives, and only the allowed ones are remembered."""
import os
import shutil
import tempfile
import time
import unittest

import message_panel
from harness import Shell, main, need_tools, wait_until

PANEL = "Run a program for an add-on?"
STARTS = 50
NOT_ALLOWED = "not_allowed: you did not allow this add-on to run that program"
NO_SCRIPT = "no_script: the package does not hold the add-on's script"


class ConsentPanels(unittest.TestCase):
    def test_open_panels_leave_the_pool_free_and_each_answer_reaches_its_start(self):
        need_tools("xdotool")
        world = tempfile.mkdtemp(prefix="kl-e2e-consent-")
        self.addCleanup(shutil.rmtree, world, ignore_errors=True)
        os.makedirs(os.path.join(world, "bin"))
        renderer = os.path.join(world, "bin", "render")
        with open(renderer, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(renderer, 0o755)
        env = {"PATH": os.path.join(world, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
        with Shell(pages=["job_package", "consent_panels"], env=env, window_manager=True) as shell:
            shell.wait_for(lambda r: r.get("asked") == STARTS)
            wait_until(lambda: len(message_panel.panels(shell, PANEL)) == STARTS,
                       lambda: "%d panels open" % len(message_panel.panels(shell, PANEL)), timeout=120, shell=shell)
            # A round that began once every panel was open.
            rounds_before = len([r for _, r in shell.reports() if "round" in r])
            later = shell.wait_for(lambda r: "round" in r and r["round"] > rounds_before, timeout=30)
            self.assertTrue(later["listed"], later)
            self.assertNotEqual(later["read"], "", later)
            self.assertLess(later["readMs"], 1000, later)
            self.assertLess(later["listMs"], 1000, later)
            self.assertEqual(self.answers(shell), {}, "answered while nobody answered")

            allowed = set()
            for k in range(STARTS):
                # The panels are modal: the last one shown holds GTK's grab, and only it takes
                # the keyboard, as it would take the person's (any order of answers is the
                # unit tests' part).
                wid = message_panel.panels(shell, PANEL)[-1]
                allow = k % 2 == 0
                before = self.answers(shell)
                shell.on_display("xdotool", "windowactivate", "--sync", wid)
                time.sleep(0.5)
                # "Don't allow" is the default button and has the keyboard; "Allow" is to its left.
                shell.on_display("xdotool", *(["key", "Left", "space"] if allow else ["key", "space"]))
                now = wait_until(lambda: len(self.answers(shell)) > len(before) and self.answers(shell),
                                 "an answer for panel %d" % k, shell=shell)
                new = {start: answer for start, answer in now.items() if start not in before}
                self.assertEqual(len(new), 1, new)
                (start, answer), = new.items()
                self.assertEqual(answer, NO_SCRIPT if allow else NOT_ALLOWED, "panel %d, start %d" % (k, start))
                if allow:
                    allowed.add(start)
            self.assertEqual(len(self.answers(shell)), STARTS)
            with open(shell.data_file("engines.conf")) as f:
                remembered = set(f.read().splitlines())
            self.assertEqual(remembered, {"allow:addon-%d:render\tallowed" % s for s in allowed})

    @staticmethod
    def answers(shell):
        return {r["start"]: r["answer"] for _, r in shell.reports() if "start" in r}


if __name__ == "__main__":
    main()
