"""The page's call ring against what a compromised web process could write into it: an
entry out of its bounds, or a release of a range of the answers' pool that was not handed
out, whose answer was not written yet, or that was given back already, makes the shell refuse the ring (it says so) and the page's calls
go on as user messages, while calls already written behind the refused entry are settled as
unread rather than left waiting; a malformed call inside its bounds (one whose large body lies
outside its pool too) is answered and the ring stays.
An answer that comes while the page sleeps wakes it. A flood of calls at once is answered or
refused as busy, and the shell stays up. With
KL_BRIDGE_PATH=message no page gets a ring, and the same calls pass."""
import os
import unittest

from harness import Shell, main

REFUSED = ["sizeZero", "sizeNotAligned", "sizePastTheEnd", "endPastTheRing", "partsPastTheEntry",
           "partsPastFourGiB", "releaseNeverHandedOut", "releaseTwice", "releaseBeforeItsAnswer"]
KEPT = ["unknownKind", "pooledPastThePool", "pooledLongerThanThePool"]
RING_REFUSED = "the call ring of a page was refused"
UNREAD = "error: the channel to the shell closed before the call was read"


class CallRing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rings = os.environ.get("KL_BRIDGE_PATH") != "message"
        with Shell(pages=["calls_at_once", "call_ring"]) as shell:
            shell.wait_for(lambda r: "flood" in r, timeout=240)
            cls.report = {}
            for _, report in shell.reports():
                cls.report.update(report)
            cls.output = shell.output()

    def test_entries_out_of_bounds(self):
        for name in REFUSED + KEPT:
            with self.subTest(case=name):
                seen = self.report["case_" + name]
                self.assertEqual(seen["answer"], {"args": {"b": 2}, "headers": {}, "window": "main"}, self.output)
                self.assertEqual(seen["hadRing"], self.rings)
                self.assertEqual(seen["ringAfter"], self.rings and name in KEPT)
                # The answer whose range the page gave back too early still arrives whole.
                self.assertEqual(seen.get("room", True), True)
                # A refusal seen before the call was written sends it as a message instead.
                self.assertIn(seen["behind"], (UNREAD, {"e": 5}) if self.rings and name in REFUSED else ({"e": 5},))
        behind = [self.report["case_" + name]["behind"] for name in REFUSED]
        self.assertEqual(UNREAD in behind, self.rings, behind)
        self.assertEqual(self.output.count(RING_REFUSED), len(REFUSED) if self.rings else 0, self.output)

    def test_an_answer_wakes_a_sleeping_page(self):
        # Held 300 ms on the shell's side. A page whose wake-up was lost waits for whatever
        # else wakes its loop (here every half second or so); five in a row cannot all be
        # that lucky. The median, so that one call slowed by a loaded machine is no failure.
        late = self.report["flood"]["late"]
        self.assertEqual([a["size"] for a in late], [100000] * 5, self.output)
        self.assertLess(sorted(a["ms"] for a in late)[2], 450, late)

    def test_flood_is_answered_or_busy(self):
        flood = self.report["flood"]
        self.assertNotIn("failure", flood, self.output)
        self.assertLessEqual(set(flood["flood"]), {"ok", "busy"}, flood)
        self.assertEqual(sum(flood["flood"].values()), 50000)
        self.assertEqual(flood["after"], {"args": {"c": 3}, "headers": {}, "window": "main"})


if __name__ == "__main__":
    main()
