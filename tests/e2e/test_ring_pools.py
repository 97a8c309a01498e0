"""Large bodies and answers through the call ring's pools of bytes: they arrive whole, the
shell maps the pools' pages while they are used (its shared memory grows by the bytes
crossing, which a memfd per call, read and written rather than mapped, would not do), and
once the page is idle both pools give their pages back to the kernel. A ring the shell
refused gives its pool of answers back too, though its page kept a range of it."""
import os
import time
import unittest

from harness import Shell, main
from proc_watch import Sampler, status_kib

MiB = 1024 * 1024
SIZE = 64 * MiB
# What the shell's mapped shared memory may hold once the pools gave their pages back: the
# rings themselves and WebKit's own.
IDLE = 16 * MiB


def mapped_shared(pid):
    return status_kib(pid, "RssShmem") * 1024


def wait_until_idle(pid, seconds):
    """The shell's mapped shared memory once it is at the idle figure, or after `seconds`."""
    held = mapped_shared(pid)
    for _ in range(seconds * 10):
        if held <= IDLE:
            break
        time.sleep(0.1)
        held = mapped_shared(pid)
    return held


class RingPools(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get("KL_BRIDGE_PATH") == "message":
            raise unittest.SkipTest("no ring on the message road")
        with Shell(pages="ring_pools") as shell:
            pid = shell.proc.pid
            with Sampler(pid, mapped_shared) as sampler:
                cls.report = shell.wait_for(lambda r: "done" in r, timeout=240)["done"]
            cls.busiest = sampler.largest
            # An idle pool gives its pages back after a few seconds; wait for it, bounded.
            cls.idle = wait_until_idle(pid, 30)
            cls.output = shell.output()

    def test_bytes_arrive_whole(self):
        self.assertNotIn("failure", self.report, self.output)
        self.assertEqual(self.report["rounds"], [{"answer": True, "body": {"size": SIZE, "pattern": True}}] * 2)

    def test_the_pools_are_mapped_while_used_and_given_back_when_idle(self):
        self.assertGreaterEqual(self.busiest, SIZE, "the bytes did not cross through the pools")
        self.assertLessEqual(self.idle, IDLE, "the idle pools kept their pages")


class RefusedRingPool(unittest.TestCase):
    """A ring the shell refused reads no more releases: the ranges it handed to that page are
    forgotten, and the answers' pool gives its pages back, here with a range the page kept."""

    @classmethod
    def setUpClass(cls):
        if os.environ.get("KL_BRIDGE_PATH") == "message":
            raise unittest.SkipTest("no ring on the message road")
        with Shell(pages="ring_pools_refused") as shell:
            pid = shell.proc.pid
            cls.kept = shell.wait_for(lambda r: "kept" in r, timeout=120)["kept"]
            cls.held_while_kept = mapped_shared(pid)
            cls.refused = shell.wait_for(lambda r: "refused" in r, timeout=60)["refused"]
            cls.held_after = wait_until_idle(pid, 10)
            cls.output = shell.output()

    def test_a_refused_ring_gives_its_pool_back(self):
        self.assertEqual(self.kept, {"answer": SIZE, "hadRing": True}, self.output)
        self.assertGreaterEqual(self.held_while_kept, SIZE, "the kept range did not hold the pool's pages")
        self.assertEqual(self.refused.get("ringAfter"), False, self.output)
        self.assertLessEqual(self.held_after, IDLE, "the refused ring kept its pool")


if __name__ == "__main__":
    main()
