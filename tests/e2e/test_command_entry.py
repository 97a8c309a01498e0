"""The page-to-shell entry: offered once to the main frame of the app's own pages, JSON,
raw bytes both ways (small and large), error texts, and nothing for frames."""
import unittest

from harness import Shell, main


class CommandEntry(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with Shell(pages="command_entry") as shell:
            cls.first = shell.wait_for(lambda r: r.get("done"))
            cls.second = shell.wait_for(lambda r: r.get("second"))
            cls.windows = {w for w, _ in shell.reports()}

    def test_entry_is_offered_once_and_hidden(self):
        self.assertNotIn("failure", self.first)
        self.assertEqual(self.first["facts"], {"enumerable": False, "configurable": True, "entryIsFunction": True,
                                               "goneAfterTaking": True, "secondTake": "undefined"})
        self.assertEqual(self.first["bridge"], "object")  # the bridge still found it after the harness

    def test_json_round_trip_knows_the_window(self):
        self.assertEqual(self.first["json"], {"args": {"a": 1, "s": "ü"}, "window": "main",
                                              "headers": {"x-kl-path": "a%20b", "x-kl-n": "7"}})
        self.assertEqual(self.first["noArgs"], {"args": None, "window": "main", "headers": {}})
        self.assertEqual(self.windows, {"main"})

    def test_raw_bytes_both_ways(self):
        f = self.first
        self.assertEqual(f["bigEcho"], {"isArrayBuffer": True, "same": True})
        self.assertTrue(f["viewEcho"])
        self.assertTrue(f["bufferEcho"])
        self.assertEqual(f["emptyEcho"], 0)
        self.assertEqual(f["madeBytes"], {"size": 3 * 1024 * 1024 + 1, "same": True})
        self.assertEqual(f["taken"], {"size": 5 * 1024 * 1024, "pattern": True})

    def test_errors_reject_with_their_text(self):
        self.assertEqual(self.first["error"], "busy: try again later")
        self.assertEqual(self.first["unknown"], "Command kl_unknown_command not found")
        self.assertEqual(self.first["forgotten"], "error: the command ended without an answer")

    def test_frames_get_nothing(self):
        frames = self.first["frames"]
        self.assertEqual(set(frames), {"same", "sandboxed", "other"})
        for name, seen in frames.items():
            with self.subTest(frame=name):
                self.assertEqual((seen["take"], seen["test"], seen["bridge"]), ("undefined",) * 3)
        self.assertEqual(frames["sandboxed"]["parentReach"], "blocked")
        self.assertEqual(frames["other"]["parentReach"], "blocked")

    def test_a_new_document_gets_its_own_entry(self):
        self.assertEqual(self.second["answer"], {"args": {"page": 2}, "window": "main", "headers": {}})
        self.assertTrue(self.second["facts"]["entryIsFunction"])


if __name__ == "__main__":
    main()
