"""Large calls at once (a thousand 1 MiB writes, eight reads of a 128 MiB file): the
bytes of bodies and answers in flight are bounded, so the shell's memory and the shared
memory it holds stay under that bound, and every call either succeeds or is refused as
busy. A single call larger than the bound still passes on its own."""
import json
import os
import unittest

from harness import Shell, main
from proc_watch import Sampler, shared_memory_bytes, status_kib

MiB = 1024 * 1024
BIG = 128 * MiB
SINGLE = 320 * MiB
# The bound on one window's bytes in flight, made small for this test (a test build takes
# it from KL_TEST_BYTES_IN_FLIGHT_MIB) so that bounded and unbounded lie far apart: the
# storm below asks for about 2 GiB at once. A large body is briefly both in shared memory
# and in the shell's own, and so is a large answer: twice the bound, and room for the
# sanitizer's shadow of that memory and the rest of the shell's work.
WINDOW_BOUND = 64 * MiB
ALLOWED_GROWTH = 640 * MiB


def memory(pid):
    return status_kib(pid, "VmRSS") * 1024 + shared_memory_bytes(pid)


class EntryBytes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Freed memory goes back at once rather than waiting in the sanitizer's quarantine.
        shell = Shell(pages=["calls_at_once", "entry_bytes"], env={"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=16",
                                                                    "KL_TEST_BYTES_IN_FLIGHT_MIB": str(WINDOW_BOUND // MiB)})
        folder = os.path.join(shell.tmp, "files")
        os.makedirs(folder)
        with open(os.path.join(folder, "big.bin"), "wb") as f:
            f.write(b"\x09" * BIG)
        shell.write_site_file("config.json", json.dumps({"folder": folder, "bigSize": BIG, "singleSize": SINGLE}))
        shell.grant_folders(folder)
        with shell:
            shell.wait_for(lambda r: r.get("ready"))
            pid = shell.proc.pid
            cls.quiet = memory(pid)
            cls.quiet_shared = shared_memory_bytes(pid)
            with Sampler(pid, memory) as sampler, Sampler(pid, shared_memory_bytes) as shared:
                shell.write_site_file("go.txt", "go")
                cls.storm = shell.wait_for(lambda r: "storm" in r, timeout=240)["storm"]
                # The peak of the shell's own memory between two samples.
                cls.peak_rss = status_kib(pid, "VmHWM") * 1024
            cls.busiest = sampler.largest
            cls.shared_peak = shared.largest
            shell.write_site_file("alone.txt", "go")
            cls.report = shell.wait_for(lambda r: r.get("done"), timeout=240)
            cls.output = shell.output()

    def test_memory_stays_under_the_bound(self):
        for name, peak in (("memory and shared memory", self.busiest), ("own memory", self.peak_rss)):
            with self.subTest(name):
                growth = peak - self.quiet
                print("%s: quiet %d MiB, grew %d MiB" % (name, self.quiet // MiB, growth // MiB))
                self.assertLessEqual(growth, ALLOWED_GROWTH)

    def test_shared_memory_on_its_way_stays_under_the_bound(self):
        # Bodies on their way to the shell are held to the window's bound before they are
        # sent, and a read's answer passes alone, after the writes: one answer at most, and
        # room for WebKit's own shared memory. Without the first bound the storm's thousand
        # bodies pile up in the shell faster than it refuses them.
        growth = self.shared_peak - self.quiet_shared
        print("shared memory held: quiet %d MiB, grew %d MiB" % (self.quiet_shared // MiB, growth // MiB))
        self.assertLessEqual(growth, max(BIG, WINDOW_BOUND) + 16 * MiB)

    def test_every_call_succeeds_or_is_busy(self):
        for kind in ("writes", "reads"):
            with self.subTest(kind=kind):
                outcomes = self.storm[kind]
                self.assertLessEqual(set(outcomes), {"ok", "busy"}, outcomes)
                self.assertIn("ok", outcomes)

    def test_a_call_past_the_bound_passes_alone(self):
        self.assertNotIn("failure", self.report, self.output)
        self.assertEqual(self.report["single"], {"size": SINGLE, "last": 5})


if __name__ == "__main__":
    main()
