"""A panel's file-type filter ignores the case of the extension: with the filter
"klsheets", a file named UPPER.KLSHEETS is shown and can be picked, and a file of
another type beside it is not shown."""
import os
import unittest

from files_panel_driver import keys, panel
from harness import Shell, gsettings, main, need_tools


class FileFilter(unittest.TestCase):
    def test_filter_matches_any_case(self):
        need_tools("xdotool")
        shell = Shell(pages="files_filter", window_manager=True)
        # The panel starts in the program's current folder, folders listed first; the
        # last row it shows is the last file the filter lets through.
        shell.env_extra.update(gsettings(os.path.join(shell.tmp, "config"), {
            "org/gtk/settings/file-chooser": {"startup-mode": "'cwd'", "sort-directories-first": "true"}}))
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
