"""The shell's own refusals of calls on the command entry, whatever the web process
sends (test builds let a page send calls the extension never would): calls from a pop-up
or from a page of another origin, malformed calls, arguments that are not JSON, and a
shared body that cannot be read."""
import json
import unittest

from harness import Shell, main

CANNOT_CALL = "not_allowed: this page cannot call the shell"
MALFORMED = "invalid: malformed call"
UNREADABLE = "invalid: the body could not be read"
JSON, ERROR = 0, 3  # answer kinds


class EntryRefusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with Shell(pages="entry_refusals") as shell:
            cls.app = shell.wait_for(lambda r: "app" in r)["app"]
            cls.other = shell.wait_for(lambda r: "otherOrigin" in r)["otherOrigin"]
            cls.output = shell.output()

    def test_refusals(self):
        self.assertNotIn("failure", self.app, self.output)
        cases = [
            ("wrongShape", ERROR, MALFORMED),
            ("unknownKind", ERROR, MALFORMED),
            ("notJson", ERROR, "invalid: the arguments are not JSON"),
            ("argsOneDeeper", ERROR, "invalid: the arguments are not JSON"),
            ("args100000Deep", ERROR, "invalid: the arguments are not JSON"),
            ("headers100000Deep", JSON, '{"args":{},"headers":{},"window":"main"}'),
            ("argsAtTheirDepth", JSON,
             '{"args":{"a":' + "[" * 1025 + "]" * 1025 + '},"headers":{},"window":"main"}'),
            ("sharedWithoutBody", ERROR, UNREADABLE),
            ("sharedUnreadable", ERROR, UNREADABLE),
            ("sharedTooLarge", ERROR, UNREADABLE),
            ("fromPopup", ERROR, CANNOT_CALL),
        ]
        for name, kind, text in cases:
            with self.subTest(case=name):
                self.assertEqual(self.app["answers"][name], {"kind": kind, "text": text})
        self.assertEqual(self.other, {"kind": ERROR, "text": CANNOT_CALL})

    def test_the_hook_sends_what_the_extension_would(self):
        well_formed = self.app["answers"]["wellFormed"]
        self.assertEqual(well_formed["kind"], JSON)
        self.assertEqual(json.loads(well_formed["text"]), {"args": {"a": 1}, "window": "main", "headers": {}})
        body = self.app["answers"]["sharedBody"]
        self.assertEqual((body["kind"], json.loads(body["text"])), (JSON, {"size": 100000}))


if __name__ == "__main__":
    main()
