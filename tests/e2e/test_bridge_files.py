"""writeFile and its kin through the bridge: a path with blanks, "%", "+", "#" and letters
beyond ASCII is written exactly there, in a folder the person chose."""
import json
import os
import unittest

from harness import Shell, main

NAMES = ["ñandú € 50%.kvd", "a%20b.txt", "x+y #1?.bin"]


class BridgeFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shell = Shell(pages="bridge_files")
        cls.dir = os.path.join(shell.tmp, "chosen")
        cls.folder = os.path.join(cls.dir, "my plans 100%")
        os.makedirs(cls.folder)
        shell.write_site_file("target.json", json.dumps({"dir": cls.dir}))
        # The folder the person chose earlier, as the grant list keeps it.
        shell.grant_folders(cls.dir)
        with shell:
            cls.report = shell.wait_for(lambda r: r.get("done"))
            cls.on_disk = {name: open(os.path.join(cls.folder, name), "rb").read()
                           for name in sorted(os.listdir(cls.folder))}

    def test_the_exact_paths_are_written(self):
        self.assertNotIn("failure", self.report)
        expected = {name: bytes([i, 0, 37, 255, 10]) for i, name in enumerate(NAMES)}
        expected["new ü.txt"] = b"fresh"
        self.assertEqual(self.on_disk, expected)
        self.assertEqual(self.report["listed"], sorted(expected))

    def test_the_page_reads_back_what_it_wrote(self):
        self.assertEqual(self.report["written"], {name: [i, 0, 37, 255, 10] for i, name in enumerate(NAMES)})

    def test_exclusive_creation_keeps_an_existing_file(self):
        self.assertEqual((self.report["exclusive"], self.report["fresh"]), (False, True))

    def test_plain_arrays_and_ungranted_paths_are_refused(self):
        self.assertEqual(self.report["array"], "TypeError: writeFile needs bytes (Uint8Array)")
        self.assertEqual(self.report["outside"], "not_allowed")
        self.assertFalse(os.path.exists("/etc/kl-not-granted.txt"))


if __name__ == "__main__":
    main()
