"""A pop-up of one of the shell's own pages: it has no bridge, it lands on the screen even
when its page asks for a spot far off it, and its download goes through the Save panel,
which starts in the person's download folder, to a file the hub may then read."""
import json
import os
import re
import unittest

from files_panel_driver import finished_download, keys, panel
from harness import Shell, main, need_tools, wait_until

NOTES = b"Block notes\n"
SCREEN = (1280, 1024)  # the harness's Xvfb screen


def popup_geometry(shell):
    """The pop-up's window on the display: the program's visible window besides the hub
    (GDK's 1 x 1 helper windows aside), as its position and size."""
    def find():
        try:
            ids = shell.on_display("xdotool", "search", "--onlyvisible", "--pid", str(shell.proc.pid)).split()
        except AssertionError:  # xdotool fails while nothing matches
            return None
        for window in ids:
            if shell.on_display("xdotool", "getwindowname", window).strip() == "Korvelin Studio":
                continue
            text = shell.on_display("xwininfo", "-id", window)
            value = lambda name: int(re.search(r"%s:\s+(-?\d+)" % name, text).group(1))
            found = value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")
            if found[2] > 1 and found[3] > 1:
                return found
        return None
    return wait_until(find, "the pop-up on the display", shell=shell)


class PopupDownload(unittest.TestCase):
    def test_popup_asked_off_screen_lands_on_it(self):
        need_tools("xdotool", "xwininfo")
        shell = Shell(pages="popup_download", files={"config.json": json.dumps({"target": "/nowhere"})})
        with shell:
            seen = shell.wait_for(lambda r: "popup" in r)
            x, y, w, h = popup_geometry(shell)
            log = open(shell.data_file("startup.log")).read()
        self.assertEqual(seen["popup"], {"popup": True, "bridge": "undefined"})
        self.assertIn("pop-up window popup-0 opened by window main", log)
        # Asked at 5000,5000, of its size: all of it on the screen.
        self.assertEqual((w, h), (400, 300))
        self.assertTrue(0 <= x <= SCREEN[0] - w and 0 <= y <= SCREEN[1] - h, (x, y))

    def test_popup_download_is_saved_in_the_download_folder_and_granted(self):
        need_tools("xdotool")
        shell = Shell(pages="popup_download", window_manager=True)
        downloads = os.path.join(shell.home, "Fetched")
        os.makedirs(downloads)
        config = os.path.join(shell.home, ".config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Fetched"\n')
        target = os.path.join(downloads, "block notes.txt")
        shell.write_site_file("config.json", json.dumps({"target": target, "download": True}))
        with shell:
            shell.wait_for(lambda r: "popup" in r)
            # The proposed name in the proposed folder, taken as it stands.
            panel(shell, "Save")
            keys(shell, "Return")
            report, saved, beside = finished_download(shell, target, len(NOTES))
        self.assertNotIn("failure", report)
        self.assertEqual(report["before"], "not_allowed")
        self.assertEqual(report["read"], NOTES.decode())
        self.assertEqual(saved, NOTES)
        self.assertEqual(beside, ["block notes.txt"])


if __name__ == "__main__":
    main()
