"""A download the page leaves to the webview (a download link to a blob, clicked in a frame
of the site, where no bridge takes it over) asks the person where to save it in the save
panel, is written there, and the file chosen is then one the page may read."""
import json
import os
import unittest

from files_panel_driver import finished_download, keys, panel, type_text
from harness import Shell, main, need_tools

REPORT = b"Quarterly report\n"


class WebviewDownload(unittest.TestCase):
    def test_download_is_saved_where_chosen_and_granted(self):
        need_tools("xdotool")
        shell = Shell(pages="webview_download", window_manager=True)
        target = os.path.join(shell.tmp, "saved here", "my report.txt")
        os.makedirs(os.path.dirname(target))
        shell.write_site_file("config.json", json.dumps({"target": target}))
        with shell:
            shell.wait_for(lambda r: r.get("started"))
            panel(shell, "Save")
            keys(shell, "ctrl+a")
            type_text(shell, target)
            keys(shell, "Return")
            report, saved, beside = finished_download(shell, target, len(REPORT))
        self.assertNotIn("failure", report)
        self.assertEqual(report["before"], "not_allowed")
        self.assertEqual(report["read"], REPORT.decode())
        self.assertEqual(report["stayed"], "korvelin://localhost/index.html")
        self.assertEqual(saved, REPORT)
        self.assertEqual(beside, ["my report.txt"])


if __name__ == "__main__":
    main()
