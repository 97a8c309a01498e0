"""Large bodies and answers through the call ring's pools of bytes: they arrive whole, the
shell maps the pools' pages while they are used (its shared memory grows by the bytes
crossing, which a memfd per call, read and written rather than mapped, would not do), and
once the page is idle both pools give their pages back to the kernel."""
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
            cls.idle = mapped_shared(pid)
            for _ in range(300):
                if cls.idle <= IDLE:
                    break
                time.sleep(0.1)
                cls.idle = mapped_shared(pid)
            cls.output = shell.output()

    def test_bytes_arrive_whole(self):
        self.assertNotIn("failure", self.report, self.output)
        self.assertEqual(self.report["rounds"], [{"answer": True, "body": {"size": SIZE, "pattern": True}}] * 2)

    def test_the_pools_are_mapped_while_used_and_given_back_when_idle(self):
        self.assertGreaterEqual(self.busiest, SIZE, "the bytes did not cross through the pools")
        self.assertLessEqual(self.idle, IDLE, "the idle pools kept their pages")


if __name__ == "__main__":
    main()
