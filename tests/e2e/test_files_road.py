"""A page saving a drawing: the real GTK open panel (driven with xdotool) grants a sheet
set and its folder; the page reads, saves, locks, lists; the grant survives a restart;
a path nobody chose is refused."""
import json
import os
import shutil
import tempfile
import unittest

from files_panel_driver import choose_path
from harness import Shell, main, need_tools

NOT_ALLOWED = "not_allowed: the app can reach only files you opened or saved, or folders you chose"


class FilesRoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need_tools("xdotool")
        cls.world = tempfile.mkdtemp(prefix="kl-e2e-files-")
        cls.addClassCleanup(shutil.rmtree, cls.world, ignore_errors=True)
        cls.data_home = os.path.join(cls.world, "data")
        cls.folder = os.path.join(cls.world, "Drawings")
        cls.file = os.path.join(cls.folder, "Plan.klsheets")
        outside = os.path.join(cls.world, "Elsewhere")
        os.makedirs(cls.folder)
        os.makedirs(outside)
        with open(cls.file, "w") as f:
            f.write("first version")
        with open(os.path.join(cls.folder, "notes.txt"), "w") as f:
            f.write("n")
        os.makedirs(os.path.join(cls.folder, "parts"))
        with open(os.path.join(outside, "secret.txt"), "w") as f:
            f.write("secret")

        def config(phase):
            return json.dumps({"phase": phase, "file": cls.file, "folder": cls.folder,
                               "outside": os.path.join(outside, "secret.txt"), "outsideFolder": outside})

        env = {"XDG_DATA_HOME": cls.data_home}
        with Shell(pages="files_road", files={"config.json": config("first")}, env=env,
                   window_manager=True) as shell:
            shell.wait_for(lambda r: r.get("opening"))
            choose_path(shell, "Open drawing", cls.file)
            cls.first = shell.wait_for(lambda r: r.get("done"), timeout=60)
        grants = os.path.join(cls.data_home, "app.korvelin.studio", "grants.json")
        with open(grants) as f:
            cls.grants_text = f.read()
        with Shell(pages="files_road", files={"config.json": config("second")}, env=env) as shell:
            cls.second = shell.wait_for(lambda r: r.get("done"), timeout=60)
        with open(cls.file) as f:
            cls.final_content = f.read()
        cls.outside_names = sorted(os.listdir(outside))

    def test_panel_grants_the_sheet_set_and_its_folder(self):
        self.assertNotIn("failure", self.first)
        self.assertEqual(self.first["picked"], [self.file])
        self.assertEqual(json.loads(self.grants_text), {"files": [self.file], "dirs": [self.folder], "docs": []})

    def test_page_reads_saves_locks_and_lists(self):
        f = self.first
        self.assertEqual(f["read"], "first version")
        self.assertEqual(f["readBack"], "saved by the page")
        self.assertEqual((f["lockMade"], f["lockAgain"], f["lockRemoved"]), (True, False, True))
        self.assertEqual([e["name"] for e in f["listedWithLock"]],
                         ["parts", "notes.txt", "Plan.klsheets", "Plan.klsheets.kllock"])
        self.assertEqual(f["listed"], [{"name": "parts", "dir": True}, {"name": "notes.txt", "dir": False},
                                       {"name": "Plan.klsheets", "dir": False}])
        self.assertEqual(f["stat"]["size"], len("saved by the page"))

    def test_grant_holds_after_a_restart(self):
        s = self.second
        self.assertNotIn("failure", s)
        self.assertEqual(s["read"], "saved by the page")
        self.assertEqual((s["lockMade"], s["lockRemoved"]), (True, True))
        self.assertEqual(len(s["listed"]), 3)
        self.assertEqual(self.final_content, "saved by the page")

    def test_a_path_nobody_chose_is_refused(self):
        for run in (self.first, self.second):
            for key in ("refusedRead", "refusedWrite", "refusedList"):
                self.assertEqual(run[key], {"code": "not_allowed", "message": NOT_ALLOWED}, key)
        self.assertEqual(self.outside_names, ["secret.txt"])


if __name__ == "__main__":
    main()
