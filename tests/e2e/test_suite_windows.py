"""The suite hub opens app windows and keeps its picture of them: "opened" for each, the
list in label order, a minimized window brought forward on request with its "focus", and
"closed" once a window is gone. An app window takes the files it was opened with once, and
its page title becomes the window title."""
import os
import subprocess
import time
import unittest

from harness import Shell, main, need_tools, program, wait_until


def window_ids(shell, name):
    done = subprocess.run(["xdotool", "search", "--name", name], env=dict(os.environ, DISPLAY=shell.display.name),
                          capture_output=True, text=True, timeout=30)
    return done.stdout.split()


class SuiteWindows(unittest.TestCase):
    def test_hub_opens_tracks_and_focuses_app_windows(self):
        need_tools("xdotool", "wmctrl")
        shell = Shell(pages="suite_windows", shell_json={"suite": True}, files={"drawing.kld": "x"},
                      window_manager=True)
        drawing = os.path.join(shell.site, "drawing.kld")
        shell.args = [drawing]
        with shell:
            hub = shell.wait_for(lambda r: "opened" in r or "failed" in r)
            self.assertNotIn("failed", hub)
            self.assertEqual(hub["opened"], ["app-halvoric-1", "app-korvelin-2"])
            self.assertEqual(hub["files"], [drawing])
            self.assertEqual(hub["popup"], "unknown window")
            self.assertEqual([(e["id"], e["app"]) for e in hub["list"]],
                             [("main", "studio"), ("app-halvoric-1", "halvoric"), ("app-korvelin-2", "korvelin")])
            for label in hub["opened"]:
                shell.wait_for(lambda r: r.get("event") == {"type": "opened", "id": label})

            halvoric = shell.wait_for(lambda r: r.get("app") == "halvoric")
            self.assertEqual((halvoric["first"], halvoric["second"]), ([drawing], []))
            self.assertEqual(shell.wait_for(lambda r: r.get("app") == "korvelin")["search"], "?x=1")
            wait_until(lambda: window_ids(shell, "^Drawing 1$"), "the page title as the window title", 30, shell)

            # The title reaches the window when WebKit says it changed, which may come after the page's
            # report, so wait for it as for the first window's.
            wait_until(lambda: window_ids(shell, "^Korvelin page$"), "the korvelin page's title as its window title",
                       30, shell)
            korvelin = window_ids(shell, "^Korvelin page$")
            self.assertEqual(len(korvelin), 1)
            shell.on_display("xdotool", "windowminimize", "--sync", korvelin[0])
            second = subprocess.run([program(), "--app=brenmoor"], env=shell.environment(), cwd=shell.tmp,
                                    capture_output=True, timeout=60)
            self.assertEqual(second.returncode, 0, second.stderr.decode(errors="replace"))
            self.assertEqual(shell.wait_for(lambda r: "focusAnswer" in r)["focusAnswer"], "null")
            shell.wait_for(lambda r: r.get("asked") and r.get("event") == {"type": "focus", "id": "app-korvelin-2"})
            wait_until(lambda: shell.on_display("xdotool", "getactivewindow").split() == korvelin,
                       lambda: "the korvelin window in front (in front: %s)" %
                       shell.on_display("xdotool", "getactivewindow", "getwindowname").strip(), 30, shell)
            state = shell.on_display("xprop", "-id", korvelin[0], "_NET_WM_STATE")
            self.assertNotIn("_NET_WM_STATE_HIDDEN", state)

            shell.on_display("wmctrl", "-c", "Drawing 1")
            shell.wait_for(lambda r: r.get("event") == {"type": "closed", "id": "app-halvoric-1"})
            self.assertEqual([r for _, r in shell.reports() if r.get("event", {}).get("type") == "opened"],
                             [{"event": {"type": "opened", "id": label}, "asked": False} for label in hub["opened"]])


if __name__ == "__main__":
    main()
