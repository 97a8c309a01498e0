"""Engines through the real GTK panels (driven with xdotool): a page picks a fake
prusa-slicer and then finds it; it picks an Unreal project folder and sends a scene
package, whose files and USD layers land in the project."""
import json
import os
import shutil
import tempfile
import unittest

from files_panel_driver import keys, panel, type_text
from harness import Shell, gsettings, main, need_tools


class EnginePanels(unittest.TestCase):
    def test_pick_a_program_and_a_project_then_send(self):
        need_tools("xdotool")
        world = tempfile.mkdtemp(prefix="kl-e2e-engines-")
        self.addCleanup(shutil.rmtree, world, ignore_errors=True)
        slicer = os.path.join(world, "tools", "prusa-slicer")
        os.makedirs(os.path.dirname(slicer))
        with open(slicer, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(slicer, 0o755)
        project = os.path.join(world, "Game")
        os.makedirs(project)
        with open(os.path.join(project, "Game.uproject"), "w") as f:
            f.write("{}")
        # The panels start in the current folder, not in the recent files.
        env = gsettings(os.path.join(world, "config"), {"org/gtk/settings/file-chooser": {"startup-mode": "'cwd'"}})
        with Shell(pages=["job_package", "engines_pick"], env=env, window_manager=True) as shell:
            shell.wait_for(lambda r: r.get("step") == "pick")
            panel(shell, "Find PrusaSlicer")
            keys(shell, "ctrl+l")
            type_text(shell, slicer)
            keys(shell, "Return")

            shell.wait_for(lambda r: r.get("step") == "project")
            panel(shell, "Pick your Unreal project folder")
            keys(shell, "ctrl+l")
            type_text(shell, project)
            keys(shell, "Delete", "alt+o")

            report = shell.wait_for(lambda r: r.get("done"))
            self.assertNotIn("failure", report, report)
            for answer in (report["picked"], report["found"]):
                self.assertEqual(answer, {"id": "prusaslicer", "name": "PrusaSlicer", "kind": "slicer", "found": True,
                                          "version": "", "path": slicer, "why": "unknown_version"})
            with open(shell.data_file("engines.conf")) as f:
                self.assertEqual(f.read(), "prusaslicer\t%s\nunreal-project\t%s\n" % (slicer, project))
            self.assertEqual(report["project"], project)
            handoff = os.path.join(project, "Korvelin", "Hall A")
            self.assertEqual(report["sent"], handoff)
            self.assertEqual(sorted(os.listdir(handoff)),
                             ["Hall A.root.usda", "Hall A.user.usda", "korvelin-render.json", "scene.usdc", "textures"])
            with open(os.path.join(handoff, "Hall A.root.usda")) as f:
                self.assertIn("@./scene.usdc@", f.read())
            with open(os.path.join(handoff, "textures", "wood.png")) as f:
                self.assertEqual(f.read(), "png")


if __name__ == "__main__":
    main()
