"""Thousands of app-scheme requests and command calls at once, large bodies and answers
among them, run on the runtime's bounded pools: the shell's threads stay as many as a
quiet shell has, and every request and call is answered (a full pool answers 503 or the
busy error)."""
import os
import unittest

from harness import Shell, main
from proc_watch import Sampler, threads

# GLib and WebKit may start a few threads of their own under load; the shell must not
# start one per request or per body.
SLACK = 12


class EntryThreads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with Shell(pages=["calls_at_once", "entry_threads"]) as shell:
            shell.wait_for(lambda r: r.get("ready"))
            pid = shell.proc.pid
            cls.quiet = threads(pid)
            with Sampler(pid, threads) as sampler:
                shell.write_site_file("go.txt", "go")
                cls.report = shell.wait_for(lambda r: r.get("done"), timeout=240)
            cls.busiest = sampler.largest
            cls.output = shell.output()

    def test_threads_stay_bounded(self):
        self.assertLessEqual(self.busiest, self.quiet + SLACK, "quiet: %d" % self.quiet)

    def test_every_request_is_answered(self):
        self.assertNotIn("failure", self.report, self.output)
        for kind in ("fetch", "take", "bytes", "loopBytes"):
            with self.subTest(kind=kind):
                outcomes = self.report[kind]
                self.assertLessEqual(set(outcomes), {"ok", "busy"}, outcomes)
                self.assertIn("ok", outcomes)


if __name__ == "__main__":
    main()
