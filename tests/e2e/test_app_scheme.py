"""A page from korvelin://localhost/ gets its scripts, styles, images and files with the
right types and headers, a file one byte above the streaming size whole, and working
storage."""
import unittest

from harness import Shell, main

# One byte more than the scheme keeps in memory: the file is streamed from disk.
BIG = (bytes((i * 31 + 7) & 255 for i in range(256)) * (8 * 4096 + 1))[:(8 << 20) + 1]
SCRIPT = "text/javascript; charset=utf-8"
JSON_TYPE = "application/json; charset=utf-8"
OCTETS = "application/octet-stream"


class AppScheme(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shell = Shell(pages="app_scheme", files={"big.bin": BIG},
                      shell_json={"headers": {"X-Extra": "yes", "Bad Name": "dropped", "X-Bad-Value": "a\nb"}})
        with shell:
            cls.report = shell.wait_for(lambda r: r.get("done"), timeout=120)

    def test_page_resources_arrive(self):
        r = self.report
        self.assertNotIn("error", r)
        self.assertTrue(r["script"])
        self.assertTrue(r["module"])
        self.assertEqual(r["style"], "123px")
        self.assertEqual(r["image"], [3, 2])

    def test_site_files_have_their_types_and_headers(self):
        cases = {
            # path: (status, content type, nosniff, cache control)
            "app.js": (200, SCRIPT, "nosniff", "no-cache"),
            "MAIN.JS": (200, SCRIPT, "nosniff", "no-cache"),
            "mod.mjs": (200, SCRIPT, "nosniff", "no-cache"),
            "style.css": (200, "text/css; charset=utf-8", "nosniff", "no-cache"),
            "img.png": (200, "image/png", "nosniff", "no-cache"),
            "data.json": (200, JSON_TYPE, "nosniff", "no-cache"),
            "lang/en.json": (200, JSON_TYPE, "nosniff", "no-cache"),
            "noext": (200, OCTETS, "nosniff", "no-cache"),
            "x.bcmap": (200, OCTETS, "nosniff", "no-cache"),
            "sub/": (200, "text/html; charset=utf-8", "nosniff", "no-cache"),
            "sub": (200, "text/html; charset=utf-8", "nosniff", "no-cache"),
            "missing.txt": (404, "text/plain; charset=utf-8", None, None),
        }
        for path, (status, ctype, nosniff, cache) in cases.items():
            with self.subTest(path=path):
                a = self.report["answers"][path]
                self.assertEqual((a["status"], a["type"], a["nosniff"], a["cache"]), (status, ctype, nosniff, cache))
                self.assertEqual(a["extra"], "yes")  # the configured header, on every answer
        self.assertEqual(self.report["answers"]["missing.txt"]["text"], "Not found")

    def test_shell_pages_come_from_the_program(self):
        i18n = self.report["answers"][".shell/i18n.js"]
        self.assertEqual((i18n["status"], i18n["type"], i18n["nosniff"], i18n["cache"]),
                         (200, SCRIPT, "nosniff", None))
        words = self.report["answers"][".shell/lang/en.json"]
        self.assertEqual(words["type"], "application/json")
        self.assertIn('"@locale"', words["text"])

    def test_head_is_empty_and_other_methods_answer_as_get(self):
        self.assertEqual((self.report["head"]["status"], self.report["head"]["type"], self.report["head"]["size"]),
                         (200, JSON_TYPE, 0))
        self.assertEqual(self.report["post"]["text"], '{"a": 1}\n')

    def test_storage_works_on_the_app_scheme(self):
        self.assertIs(self.report["storage"], True)
        self.assertIs(self.report["indexedDb"], True)

    def test_a_streamed_file_arrives_whole(self):
        self.assertEqual(self.report["big"], {"status": 200, "type": OCTETS, "size": len(BIG), "pattern": True})


if __name__ == "__main__":
    main()
