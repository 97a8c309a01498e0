"""A page's web process ends (killed here) while the shell holds shared memory for its large
calls: a range of the answers' pool the page never gave back, the pages of a body in the
calls' pool, and a body a command still reads in place. Within seconds the shell's shared
memory is back at its idle figure, and on the ring the ring's two eventfds are closed, even
though that command still holds the ring. On the message road the same page ends the same way."""
import os
import signal
import time
import unittest

from harness import Shell, main
from proc_watch import descendants, eventfds, shared_memory_bytes, status_kib

MiB = 1024 * 1024
SIZE = 64 * MiB
# The shell's shared memory with no large call on its way: the rings themselves, the body
# still read and WebKit's own.
IDLE = 16 * MiB


def shared(pid):
    """What the shell maps of shared memory, and what it holds open in memfds."""
    return status_kib(pid, "RssShmem") * 1024 + shared_memory_bytes(pid)


class WebProcessEnds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rings = os.environ.get("KL_BRIDGE_PATH") != "message"
        with Shell(pages="web_process_ends") as shell:
            pid = shell.proc.pid
            cls.ready = shell.wait_for(lambda r: "ready" in r, timeout=120)["ready"]
            cls.busy, cls.eventfds_before = shared(pid), eventfds(pid)
            web = [child for child, name in descendants(pid) if name.startswith("WebKitWebProc")]
            for child in web:
                os.kill(child, signal.SIGKILL)
            cls.killed = len(web)
            # WebKit closes some of its own eventfds as the process goes too: the ring's two are
            # among those closed.
            cls.eventfds_closed = 2 if cls.rings else 0
            for _ in range(50):
                cls.after, cls.eventfds_after = shared(pid), eventfds(pid)
                if cls.after <= IDLE and cls.eventfds_after <= cls.eventfds_before - cls.eventfds_closed:
                    break
                time.sleep(0.1)
            cls.output = shell.output()

    def test_the_calls_went_through(self):
        self.assertEqual(self.ready, {"answer": SIZE, "body": {"size": SIZE, "pattern": True},
                                      "hadRing": self.rings}, self.output)
        self.assertGreaterEqual(self.killed, 1)

    def test_shared_memory_comes_back(self):
        if self.rings:
            self.assertGreaterEqual(self.busy, 2 * SIZE, "the pools did not hold the calls' bytes")
        self.assertLessEqual(self.after, IDLE, "the shell kept the dead page's shared memory")

    def test_the_rings_eventfds_close(self):
        self.assertLessEqual(self.eventfds_after, self.eventfds_before - self.eventfds_closed)


if __name__ == "__main__":
    main()
