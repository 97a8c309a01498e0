"""writeFile and readFile of bodies at the inline limit, one past it and of 64 MiB land byte
for byte. On the ring the shell writes a body from where the page put it (the calls' pool)
and reads a file straight into the answers' pool, so its own memory does not grow by the
bytes; a body a command holds keeps its answer and its room among the bytes in flight until
the command lets go; a file larger than the pools takes the road of a memfd, as before."""
import json
import os
import unittest

from harness import Shell, main
from proc_watch import Sampler, status_kib

MiB = 1024 * 1024
INLINE = 64 * 1024
SIZES = [INLINE, INLINE + 1, 64 * MiB]
# Another copy of a 64 MiB body or answer in the shell's own memory would show as this much
# at least; what the shell does besides stays well below it.
OWN_COPY = 32 * MiB
# A small bound on a window's bytes in flight (and so the pools' size), for the second shell.
SMALL_BOUND = 8 * MiB
HELD = 6 * MiB
HOLD_MS = 1500
LARGER_THAN_POOL = 16 * MiB

ON_RING = os.environ.get("KL_BRIDGE_PATH") != "message"


def pattern(size, seed=7):
    block = bytes((i * 31 + seed) & 255 for i in range(256))
    return (block * (size // 256 + 1))[:size]


def run(sizes, bound=None, hold=0):
    env = {"ASAN_OPTIONS": "detect_leaks=0"}
    if bound:
        env["KL_TEST_BYTES_IN_FLIGHT_MIB"] = str(bound // MiB)
    shell = Shell(pages=["calls_at_once", "files_in_place"], env=env)
    folder = os.path.join(shell.tmp, "files")
    os.makedirs(folder)
    shell.write_site_file("config.json", json.dumps({"folder": folder, "sizes": sizes, "hold": hold,
                                                     "holdMs": HOLD_MS}))
    shell.grant_folders(folder)
    with shell:
        shell.wait_for(lambda r: r.get("ready"))
        pid = shell.proc.pid
        quiet = status_kib(pid, "RssAnon") * 1024
        with Sampler(pid, lambda p: status_kib(p, "RssAnon") * 1024) as sampler:
            shell.write_site_file("go.txt", "go")
            report = shell.wait_for(lambda r: r.get("done"), timeout=240)
        on_disk = {}
        for size in sizes:
            with open(os.path.join(folder, "%d.bin" % size), "rb") as f:
                on_disk[size] = f.read()
        return report, on_disk, sampler.largest - quiet, shell.output()


class FilesInPlace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.report, cls.on_disk, cls.grown, cls.output = run(SIZES)

    def test_bodies_land_byte_for_byte_and_read_back_whole(self):
        self.assertNotIn("failure", self.report, self.output)
        self.assertEqual(self.report["rounds"], [{"size": size, "back": True} for size in SIZES])
        for size in SIZES:
            with self.subTest(size=size):
                self.assertTrue(self.on_disk[size] == pattern(size), "the file does not hold the body")

    @unittest.skipUnless(ON_RING, "the message road copies bodies and answers through a memfd")
    def test_the_shell_makes_no_copy_of_its_own(self):
        print("the shell's own memory grew by %d MiB" % (self.grown // MiB))
        self.assertLess(self.grown, OWN_COPY, "a body or an answer was copied into the shell's own memory")


class FilesPastThePools(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.report, cls.on_disk, _, cls.output = run([LARGER_THAN_POOL], bound=SMALL_BOUND, hold=HELD)

    def test_files_larger_than_the_pools_take_the_old_road(self):
        self.assertNotIn("failure", self.report, self.output)
        self.assertEqual(self.report["rounds"], [{"size": LARGER_THAN_POOL, "back": True}])
        self.assertTrue(self.on_disk[LARGER_THAN_POOL] == pattern(LARGER_THAN_POOL))

    def test_a_held_body_keeps_its_answer_and_its_room(self):
        held = self.report["held"]
        self.assertEqual((held["size"], held["pattern"]), (HELD, True))
        # On the ring the command reads the body where the page wrote it, and the answer
        # waits until it lets go; a message's body is the command's own copy.
        self.assertEqual(held["in_place"], ON_RING)
        if ON_RING:
            self.assertTrue(held["waited"], "the answer went before the command let go of the body")
        self.assertEqual(self.report["whileHeld"], "busy: too many calls at once, try again")
        self.assertEqual(self.report["afterwards"], {"size": HELD, "pattern": True})


if __name__ == "__main__":
    main()
