"""An app window of the suite reads the device facility: the controller and source lists
are arrays, the permission-rule members answer 0 and the empty text, and an id that is
not attached is refused with its code."""
import unittest

from harness import Shell, main


class Devices(unittest.TestCase):
    def test_app_window_lists_and_is_refused(self):
        with Shell(pages="devices", shell_json={"suite": True}) as shell:
            hub = shell.wait_for(lambda r: "opened" in r or "failed" in r)
            self.assertNotIn("failed", hub)
            seen = shell.wait_for(lambda r: r.get("app") == "korvelin")
            self.assertNotIn("failed", seen)
            self.assertTrue(seen["hidIsArray"])
            self.assertTrue(seen["midiIsArray"])
            self.assertEqual((seen["blocked"], seen["rule"]), (0, ""))
            absent = {"code": "gone", "message": "gone: the device is not plugged in"}
            self.assertEqual(seen["open"], absent)
            self.assertEqual(seen["midiOpen"], absent)
            self.assertEqual(seen["recv"], {"code": "closed", "message": "closed: this device is not open"})
            self.assertIsNone(seen["close"])


if __name__ == "__main__":
    main()
