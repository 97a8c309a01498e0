"""A large answer handed to the page in shared memory counts among its window's bytes in
flight until the page has taken it: WebKit holds that memory until the web process reads it.
The page here holds back its word that it took them, so the window's bound fills up."""
import json
import os
import unittest

from harness import Shell, main

MiB = 1024 * 1024
WINDOW_BOUND = 64 * MiB
# Larger than the window's bound, and so than the call ring's pool of answers: alone, it
# passes; on the ring it cannot take the pool.
PAST = WINDOW_BOUND + 8 * MiB
EDGE = 8 * MiB


class AnswersTaken(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        config = {"past": PAST, "edge": EDGE, "edgeCount": WINDOW_BOUND // EDGE}
        shell = Shell(pages="answers_taken", env={"KL_TEST_BYTES_IN_FLIGHT_MIB": str(WINDOW_BOUND // MiB)})
        shell.write_site_file("config.json", json.dumps(config))
        with shell:
            cls.report = shell.wait_for(lambda r: "done" in r, timeout=240)["done"]
            cls.output = shell.output()
        cls.messages = os.environ.get("KL_BRIDGE_PATH") == "message"

    def test_an_answer_not_taken_holds_its_room(self):
        self.assertNotIn("failure", self.report, self.output)
        self.assertEqual(self.report["past"], ["ok", "busy", "ok"])

    def test_the_bound_fills_to_its_edge(self):
        count = WINDOW_BOUND // EDGE
        if self.messages:
            self.assertEqual(self.report["edge"], ["ok"] * count + ["busy"] + ["ok"] * count)
        else:
            # On the ring these answers take its pool of answers, whose ranges come back by
            # the pool's own release and never count as bytes in flight.
            self.assertEqual(self.report["edge"], ["ok"] * (2 * count + 1))


if __name__ == "__main__":
    main()
