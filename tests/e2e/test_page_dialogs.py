"""alert() and confirm() in native dialogs, and the hub's window state saved on close."""
import json
import os
import time
import unittest

from harness import Shell, main


class PageDialogs(unittest.TestCase):
    def test_alert_does_not_wait_and_confirm_answers_ok(self):
        with Shell(pages="page_dialogs", window_manager=True) as shell:
            self.assertLess(shell.wait_for(lambda r: r.get("alerted"))["waitedMs"], 2000)
            # Two native dialogs are up: the alert and the question. Ok on each, newest first.
            deadline = time.monotonic() + 30
            while not any(r.get("confirmed") is not None for _, r in shell.reports()):
                self.assertLess(time.monotonic(), deadline, shell.output())
                for wid in shell.on_display("xdotool", "search", "--onlyvisible", "--class", "korvelin-studio").split():
                    # The dialogs have no title; the hub has its own.
                    if not shell.on_display("xdotool", "getwindowname", wid).strip():
                        shell.on_display("xdotool", "windowactivate", "--sync", wid)
                        shell.on_display("xdotool", "key", "Return")
                time.sleep(0.5)
            self.assertTrue(shell.wait_for(lambda r: r.get("confirmed") is not None)["confirmed"])

    def test_closing_the_hub_saves_its_state_and_ends_the_program(self):
        with Shell(pages="startup", window_manager=True) as shell:
            shell.wait_for(lambda r: r.get("ready"))
            shell.on_display("wmctrl", "-c", "Korvelin Studio")
            self.assertEqual(shell.wait_for_exit(30), 0)
            state = os.path.join(shell.home, ".config", "app.korvelin.studio", ".window-state.json")
            with open(state) as f:
                saved = json.load(f)
            self.assertEqual(list(saved), ["main"])
            with open(shell.data_file("startup.log")) as f:
                self.assertTrue(f.read().rstrip().endswith("exit requested"))


if __name__ == "__main__":
    main()
