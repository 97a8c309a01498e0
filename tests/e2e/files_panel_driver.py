"""Drives a GTK file panel of the program under test as a person would, with xdotool."""
import os
import subprocess
import time

from harness import wait_until


def xdotool(shell, *args, check=True):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=shell.display.name),
                          capture_output=True, text=True, timeout=30, check=check).stdout


def panel(shell, title, timeout=30):
    """Waits for the panel with that title and gives it the keyboard."""
    found = wait_until(lambda: xdotool(shell, "search", "--onlyvisible", "--name", title, check=False).split(),
                       "a panel named %r" % title, timeout, shell)
    xdotool(shell, "windowactivate", "--sync", found[0], check=False)
    time.sleep(0.6)
    return found[0]


def keys(shell, *names):
    for name in names:
        xdotool(shell, "key", "--clearmodifiers", name)
        time.sleep(0.3)


def type_text(shell, text):
    xdotool(shell, "type", "--delay", "15", text)
    time.sleep(0.3)


def choose_path(shell, title, path):
    """Types a file's path into the panel's location field and confirms."""
    panel(shell, title)
    keys(shell, "ctrl+l")
    type_text(shell, path)
    keys(shell, "Return")


def finished_download(shell, target, size):
    """Waits for a download of `size` bytes at `target`, then tells the page (next.json) and
    waits for its final report; gives that report, the file's bytes and its folder's names."""
    wait_until(lambda: os.path.exists(target) and os.path.getsize(target) == size, "the download", shell=shell)
    shell.write_site_file("next.json", "{}")
    report = shell.wait_for(lambda r: r.get("done"))
    with open(target, "rb") as f:
        saved = f.read()
    return report, saved, os.listdir(os.path.dirname(target))
