"""A page's own blob: download goes through the save panel and is written where the person
said, with the blob's bytes, although the page revoked its URL at once."""
import os
import subprocess
import time
import unittest

from harness import Shell, main, need_tools, wait_until

SVG = b'<svg xmlns="http://www.w3.org/2000/svg"/>\n'


def dialogs(env):
    """The managed windows that are dialogs (the save panel; the hub is a normal window)."""
    out = subprocess.run(["wmctrl", "-l"], env=env, capture_output=True, text=True, check=True).stdout
    found = []
    for window in (line.split()[0] for line in out.splitlines() if line.strip()):
        kind = subprocess.run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"], env=env, capture_output=True,
                              text=True).stdout
        if "_NET_WM_WINDOW_TYPE_DIALOG" in kind:
            found.append(window)
    return found


class BridgeDownload(unittest.TestCase):
    def test_blob_download_is_saved_through_the_panel(self):
        need_tools("wmctrl", "xdotool", "xprop")
        with Shell(pages="bridge_download", window_manager=True) as shell:
            env = {"DISPLAY": shell.display.name, "PATH": "/usr/bin:/bin", "HOME": shell.home}
            target_dir = os.path.join(shell.tmp, "saved here")
            os.makedirs(target_dir)
            target = os.path.join(target_dir, "my plan.svg")
            clicked = shell.wait_for(lambda r: r.get("clicked"))
            self.assertNotIn("failure", clicked)
            self.assertEqual(clicked["stayed"], "korvelin://localhost/index.html")

            panel = wait_until(lambda: dialogs(env), "the save panel", shell=shell)[0]
            subprocess.run(["xdotool", "windowactivate", "--sync", panel], env=env, check=True)
            time.sleep(0.5)  # let the panel take the keyboard before typing
            subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"], env=env, check=True)
            subprocess.run(["xdotool", "type", "--delay", "20", target], env=env, check=True)
            subprocess.run(["xdotool", "key", "Return"], env=env, check=True)

            wait_until(lambda: os.path.exists(target) and os.path.getsize(target) == len(SVG), "the saved file",
                       shell=shell)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), SVG)
            self.assertEqual(os.listdir(target_dir), ["my plan.svg"])


if __name__ == "__main__":
    main()
