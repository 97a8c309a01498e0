"""A panel's file-type filter ignores the case of the extension: with the filter
"klsheets", a file named UPPER.KLSHEETS is shown and can be picked, and a file of
another type beside it is not shown."""
import os
import shutil
import unittest

from files_panel_driver import keys, panel
from harness import Shell, main


class FileFilter(unittest.TestCase):
    def test_filter_matches_any_case(self):
        if not shutil.which("xdotool"):
            raise unittest.SkipTest("xdotool is not installed")
        shell = Shell(pages="files_filter", window_manager=True)
        # The panel starts in the program's current folder, folders listed first; the
        # last row it shows is the last file the filter lets through.
        settings = os.path.join(shell.tmp, "config", "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\nsort-directories-first=true\n")
        shell.env_extra.update({"XDG_CONFIG_HOME": os.path.join(shell.tmp, "config"), "GSETTINGS_BACKEND": "keyfile"})
        for name in ("UPPER.KLSHEETS", "zz-other.txt"):
            with open(os.path.join(shell.tmp, name), "w") as f:
                f.write(name)
        with shell:
            shell.wait_for(lambda r: r.get("opening"))
            panel(shell, "Pick sheets")
            keys(shell, "End", "alt+o")
            try:
                report = shell.wait_for(lambda r: r.get("done"), timeout=15)
            except AssertionError:
                keys(shell, "Escape")  # nothing pickable was shown
                report = shell.wait_for(lambda r: r.get("done"), timeout=15)
        self.assertNotIn("failure", report)
        self.assertEqual(report["picked"], [os.path.join(shell.tmp, "UPPER.KLSHEETS")])


if __name__ == "__main__":
    main()
