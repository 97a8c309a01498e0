"""Finds the program's message panels (consent questions) on the test's display."""
import time

from harness import HarnessError


def panels(shell, title):
    """The visible windows with that title, none yet being no error."""
    try:
        return shell.on_display("xdotool", "search", "--onlyvisible", "--name", title).split()
    except HarnessError:
        return []


def wait_for_panel(shell, title, timeout=60):
    deadline = time.monotonic() + timeout
    while not panels(shell, title):
        if time.monotonic() > deadline:
            raise HarnessError("no panel %r\n%s" % (title, shell.output()))
        time.sleep(0.2)
    return panels(shell, title)[0]
