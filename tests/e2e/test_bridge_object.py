"""The bridge in a real window: present, frozen and shaped by the page flags in the hub,
absent from frames of the same and of another origin."""
import unittest

from harness import Shell, main

ALWAYS = ["account", "ask", "cloud", "connect", "createFileExclusive", "deviceName", "engines", "info", "launchFiles",
          "listDir", "liveNet", "machines", "onOpenFiles", "openDialog", "openFolderDialog", "plc", "popups", "printers",
          "readFile", "removeFile", "saveDialog", "startLog", "stat", "sync", "updates", "version", "writeFile"]
SUITE = ["control", "devices", "links", "live", "renderNodes", "scanners", "windows"]
LOCKED = {"writable": False, "configurable": False, "enumerable": True, "frozen": True}


class BridgeObject(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with Shell(pages="bridge_object", shell_json={"suite": True}) as shell:
            cls.suite = shell.wait_for(lambda r: r.get("done"))
        with Shell(pages="bridge_object", shell_json={"account": False}) as shell:
            cls.single = shell.wait_for(lambda r: r.get("done"))

    def test_the_hub_has_the_frozen_bridge(self):
        r = self.suite
        self.assertNotIn("failure", r)
        self.assertEqual((r["bridge"], r["version"]), ("object", 1))
        self.assertEqual(r["descriptor"], LOCKED)
        self.assertEqual(r["studio"], LOCKED)
        self.assertEqual(r["frozenFacilities"], [])
        self.assertEqual(r["replace"], ["TypeError"] * 4)
        self.assertTrue(r["sameAfter"])
        self.assertFalse(r["entryLeft"])
        self.assertEqual(r["info"], {"windowId": "main", "suite": True})

    def test_the_flags_shape_the_bridge(self):
        self.assertEqual(self.suite["facilities"], sorted(ALWAYS + SUITE))
        single = self.single
        self.assertNotIn("failure", single)
        self.assertEqual(single["facilities"], sorted(set(ALWAYS) - {"account", "cloud"} | {"scanners"}))
        self.assertIsNone(single["studio"])

    def test_shell_errors_carry_their_code(self):
        refused = self.suite["refused"]
        self.assertEqual(refused["code"], "not_allowed")
        self.assertTrue(refused["message"].startswith("not_allowed: "))

    def test_frames_get_no_bridge(self):
        for r in (self.suite, self.single):
            self.assertEqual(set(r["frames"]), {"same", "other"})
            for name, seen in r["frames"].items():
                with self.subTest(frame=name):
                    self.assertEqual((seen["bridge"], seen["studio"], seen["open"]), ("undefined",) * 3)


if __name__ == "__main__":
    main()
