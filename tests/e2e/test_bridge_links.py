"""Links out of the site, opened by window.open or clicked, go to the person's default
programs (here a stand-in that writes down what it was given); the app's window stays."""
import os
import time
import unittest

from harness import HarnessError, Shell, main

OPENER = """#!/bin/sh
printf '%s\\n' "$1" >> "{log}"
"""
DESKTOP = """[Desktop Entry]
Type=Application
Name=Link recorder
Exec={script} %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;
NoDisplay=true
"""
SCHEMES = ["http", "https", "mailto"]


class BridgeLinks(unittest.TestCase):
    def test_links_out_go_to_the_default_programs(self):
        shell = Shell(pages="bridge_links")
        log = os.path.join(shell.tmp, "opened.txt")
        script = os.path.join(shell.tmp, "record-link")
        with open(script, "w") as f:
            f.write(OPENER.format(log=log))
        os.chmod(script, 0o755)
        # The person's default programs for these schemes, as the desktop records them.
        apps = os.path.join(shell.home, ".local", "share", "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "kl-link-recorder.desktop"), "w") as f:
            f.write(DESKTOP.format(script=script))
        os.makedirs(os.path.join(shell.home, ".config"), exist_ok=True)
        with open(os.path.join(shell.home, ".config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for scheme in SCHEMES:
                f.write("x-scheme-handler/%s=kl-link-recorder.desktop\n" % scheme)
        with shell:
            report = shell.wait_for(lambda r: r.get("done"))
            expected = ["https://example.com/docs?a=1&b=%C3%BC", "https://example.com/help#top",
                        "mailto:ann@example.com?subject=Plan%201"]
            deadline = time.monotonic() + 30
            opened = []
            # Nothing else is handed out: the own page would make the list differ for good.
            while sorted(opened) != sorted(expected):
                if time.monotonic() > deadline:
                    raise HarnessError("links handed out: %s\n%s" % (opened, shell.output()))
                time.sleep(0.1)
                if os.path.exists(log):
                    with open(log) as f:
                        opened = f.read().splitlines()
        self.assertNotIn("failure", report)
        self.assertIsNone(report["opened"])
        self.assertEqual(report["ownPopup"], "object")
        self.assertEqual(report["clicks"], {"inner": True, "mail": True})
        self.assertEqual(report["stayed"], "korvelin://localhost/index.html")


if __name__ == "__main__":
    main()
