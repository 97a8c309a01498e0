"""Calls made at once leave together and their answers come back many to a wake-up: each
call is settled exactly once, with its own answer, in the order the calls were made, whether
it carried JSON arguments or bytes, had a name or an error text the packing of many into one
cannot carry; a flood of calls with JSON arguments is answered or refused as busy, and the
shell goes on answering. The same holds with KL_BRIDGE_PATH=message."""
import unittest

from harness import Shell, main

N = 3000


class CallBatches(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with Shell(pages=["calls_at_once", "call_batches"]) as shell:
            cls.report = shell.wait_for(lambda r: "done" in r, timeout=240)["done"]
            cls.output = shell.output()

    def test_each_call_settled_once_in_order(self):
        self.assertNotIn("failure", self.report, self.output)
        self.assertEqual(self.report["outcomes"], {"ok": N}, self.report)
        self.assertEqual(self.report["settled"], N)
        self.assertTrue(self.report["settledOnce"])
        self.assertTrue(self.report["inOrder"])

    def test_flood_is_answered_or_busy(self):
        flood = self.report["flood"]
        self.assertLessEqual(set(flood), {"ok", "busy"}, flood)
        self.assertEqual(sum(flood.values()), 20000)
        self.assertEqual(self.report["after"], {"args": {"c": 3}, "headers": {}, "window": "main"})


if __name__ == "__main__":
    main()
