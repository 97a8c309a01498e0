"""alert() and confirm() in native dialogs (the page goes on past an alert; confirm promises
the answer), and the hub's window state saved on close."""
import json
import os
import time
import unittest

from harness import HarnessError, Shell, main


def dialogs(shell):
    """The native dialogs on screen: the program's visible windows without a title."""
    found = []
    for wid in shell.on_display("xdotool", "search", "--onlyvisible", "--class", "korvelin-studio").split():
        try:
            if not shell.on_display("xdotool", "getwindowname", wid).strip():
                found.append(wid)
        except HarnessError:  # gone meanwhile
            pass
    return found


def answer_until(shell, key, done, timeout=30):
    """Presses `key` in every dialog on screen until a report satisfies `done`; that report."""
    deadline = time.monotonic() + timeout
    while True:
        # Listed before the reports are read: a dialog the page opened after the awaited
        # report is then never pressed.
        on_screen = dialogs(shell)
        for _, report in shell.reports():
            if report.get("error"):
                raise HarnessError("the page failed: %s" % report["error"])
            if done(report):
                return report
        if time.monotonic() > deadline:
            raise HarnessError("no report after pressing %s\n%s" % (key, shell.output()))
        for wid in on_screen:
            try:
                shell.on_display("xdotool", "windowactivate", "--sync", wid)
                shell.on_display("xdotool", "key", key)
            except HarnessError:
                pass
        time.sleep(0.3)


class PageDialogs(unittest.TestCase):
    def test_alert_does_not_wait_and_confirm_promises_the_answer(self):
        with Shell(pages="page_dialogs", window_manager=True) as shell:
            # Nothing has touched the alert, yet the page went on past it.
            alerted = shell.wait_for(lambda r: r.get("alerted") or r.get("error"))
            self.assertNotIn("error", alerted)
            deadline = time.monotonic() + 10
            while not dialogs(shell):
                self.assertLess(time.monotonic(), deadline, "the alert is not on screen")
                time.sleep(0.1)
            # Return: "Ok" on the alert and on the first question.
            first = answer_until(shell, "Return", lambda r: "first" in r)
            self.assertEqual((first["first"], first["promised"]), (True, True))
            # Escape: the second question is closed without "Ok".
            second = answer_until(shell, "Escape", lambda r: "second" in r)
            self.assertIs(second["second"], False)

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
