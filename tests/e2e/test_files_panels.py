"""The folder and save panels through GTK (driven with xdotool): what the person picks is
granted (a folder with its contents, a saved file alone), the save panel starts in the
suggested folder only when the page could already reach it, and a cancel answers null."""
import json
import os
import shutil
import tempfile
import unittest

from files_panel_driver import keys, panel, type_text
from harness import Shell, gsettings, main, need_tools

NOT_ALLOWED = "not_allowed: the app can reach only files you opened or saved, or folders you chose"


class FilePanels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need_tools("xdotool")
        cls.world = tempfile.mkdtemp(prefix="kl-e2e-panels-")
        cls.addClassCleanup(shutil.rmtree, cls.world, ignore_errors=True)
        cls.chosen = os.path.join(cls.world, "Project")
        cls.outside = os.path.join(cls.world, "Elsewhere")
        os.makedirs(os.path.join(cls.chosen, "inside"))
        os.makedirs(cls.outside)
        data_home = os.path.join(cls.world, "data")
        # The panels start in the current folder, not in the recent files (where nothing
        # can be chosen): GTK reads that from GSettings.
        env = gsettings(os.path.join(cls.world, "config"), {"org/gtk/settings/file-chooser": {"startup-mode": "'cwd'"}})
        env["XDG_DATA_HOME"] = data_home
        config = json.dumps({"outside": cls.outside})
        with Shell(pages="files_panels", files={"config.json": config}, env=env, window_manager=True) as shell:
            shell.wait_for(lambda r: r.get("step") == "folder")
            panel(shell, "Choose folder")
            # Type the folder's path, drop the panel's completion of it, choose it.
            keys(shell, "ctrl+l")
            type_text(shell, cls.chosen)
            keys(shell, "Delete", "alt+o")

            shell.wait_for(lambda r: r.get("step") == "save-granted")
            panel(shell, "Save drawing")
            keys(shell, "Return")  # the proposed name in the proposed folder

            shell.wait_for(lambda r: r.get("step") == "save-outside")
            panel(shell, "Save elsewhere")
            keys(shell, "Return")

            shell.wait_for(lambda r: r.get("step") == "cancel")
            panel(shell, "Cancel me")
            keys(shell, "Escape")
            cls.report = shell.wait_for(lambda r: r.get("done"), timeout=60)
            cls.output = shell.output()
            # The panel's own folder (the program's current folder) goes with the run.
            with open(cls.report.get("savedOutside") or os.devnull) as f:
                cls.outside_content = f.read()
        with open(os.path.join(data_home, "app.korvelin.studio", "grants.json")) as f:
            cls.grants = json.load(f)

    def test_folder_panel_grants_the_folder(self):
        self.assertNotIn("failure", self.report, self.output)
        self.assertEqual(self.report["folder"], self.chosen)
        self.assertEqual(self.report["folderListed"], ["inside"])
        self.assertEqual(self.grants["dirs"], [self.chosen])

    def test_save_panel_starts_in_a_granted_folder_with_the_proposed_name(self):
        self.assertEqual(self.report["saved"], os.path.join(self.chosen, "Copy.klsheets"))
        with open(os.path.join(self.chosen, "Copy.klsheets")) as f:
            self.assertEqual(f.read(), "copy")

    def test_save_panel_proposes_only_the_name_outside_the_grants(self):
        saved = self.report["savedOutside"]
        self.assertEqual(os.path.basename(saved), "Proposed.txt")
        self.assertNotEqual(os.path.dirname(saved), self.outside)
        self.assertEqual(os.listdir(self.outside), [])
        self.assertEqual(self.outside_content, "outside copy")
        # The saved file alone: nothing beside it.
        self.assertEqual(self.report["besideRefused"], {"code": "not_allowed", "message": NOT_ALLOWED})
        self.assertEqual(self.grants["files"], [saved, os.path.join(self.chosen, "Copy.klsheets")])

    def test_cancel_answers_null(self):
        self.assertIsNone(self.report["cancelled"])


if __name__ == "__main__":
    main()
