"""Settings and state files that are not what they should be: a value nested 100,000
deep, a FIFO, a link to /dev/zero, a sparse file of 1.5 GB, 100,000 keys. Each is planted
in turn before a real start; the hub page must still load, and the shell must not have
grown to hold what it read."""
import json
import os
import shutil
import time
import unittest

from harness import HarnessError, Shell, main

BUNDLE = "app.korvelin.studio"
DEEP = "[" * 100000 + "]" * 100000
# What the shell may reach after a start with its hub page loaded (about 230 MiB in a
# sanitizer build); a file read whole into memory would add 1.5 GB to it.
MAX_PEAK_KIB = 512 * 1024


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def fifo(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.mkfifo(path, 0o600)


def link_to_zero(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink("/dev/zero", path)


def sparse(path):
    write(path, "{}")
    os.truncate(path, 1536 << 20)


def stages(path):
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return [line.split("] ", 1)[1] for line in f.read().splitlines()[1:] if "] " in line]


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise HarnessError("no VmHWM for %d" % pid)


def window_state(path):
    """The saved window state once the shell has written it; None before."""
    if not os.path.isfile(path) or os.path.islink(path):
        return None  # still the planted FIFO or link
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError, RecursionError):
        return None  # still the planted file


class HostileFiles(unittest.TestCase):
    def start_with(self, place, name, plant, also=(), check=None, peak=True):
        """Plants `name` in `place` (and each further (place, name, plant) of `also`),
        starts, and waits for the hub page; `check(shell, paths)` looks further."""
        shell = Shell(files={"index.html": "<!doctype html><p>hub</p>"})
        folders = {
            "data": os.path.join(shell.home, ".local", "share", BUNDLE),
            "config": os.path.join(shell.home, ".config", BUNDLE),
            "site": shell.site_parent,
        }
        paths = []
        for where, file, how in ((place, name, plant),) + tuple(also):
            paths.append(os.path.join(folders[where], file))
            how(paths[-1])
        path = paths[0]
        with shell:
            log = shell.data_file("startup.log")
            self.wait(shell, lambda: "main page finished loading" in stages(log), "the hub page did not load")
            if peak:
                self.assertLess(peak_kib(shell.proc.pid), MAX_PEAK_KIB)
            if name == ".window-state.json":
                if not shutil.which("xdotool"):
                    raise unittest.SkipTest("xdotool is not installed")
                # The hub saves its state after it moved; a value kept from the planted
                # file would be copied and printed along with it.
                hub = shell.on_display("xdotool", "search", "--onlyvisible", "--name", "Korvelin Studio").split()
                self.assertTrue(hub)
                shell.on_display("xdotool", "windowmove", hub[0], "40", "50")
                self.wait(shell, lambda: window_state(path) is not None, "the hub's state was not saved")
                self.assertEqual(list(window_state(path)), ["main"])
            if check:
                check(shell, paths)

    def wait(self, shell, done, failure):
        deadline = time.monotonic() + 90
        while not done():
            if shell.proc.poll() is not None:
                raise HarnessError("the program ended (status %s)\n%s" % (shell.proc.returncode, shell.output()))
            if time.monotonic() > deadline:
                raise HarnessError("%s\n%s" % (failure, shell.output()))
            time.sleep(0.1)

    def test_window_state_nested_deep(self):
        self.start_with("config", ".window-state.json", lambda p: write(p, '{"main":{"x":5},"x":' + DEEP + "}"))

    def test_shell_json_with_deep_updates(self):
        self.start_with("site", "shell.json",
                        lambda p: write(p, '{"suite":true,"updates":{"endpoint":' + DEEP + "}}"))

    def test_places_of_100000_keys_and_a_deep_carried_json(self):
        # Both read by setup before the hub window is built: 100,000 places once held it at
        # "setup: begin" for minutes, and a carried.json of brackets ended every start.
        place = '{"x":10,"y":20,"w":800,"h":600,"maximized":false}'
        many = "{" + ",".join('"app-%d":%s' % (i, place) for i in range(100000)) + "}"

        def check(shell, paths):
            with open(shell.stderr_path, errors="replace") as f:
                said = f.read()
            self.assertEqual(said.count("korvelin: %s is not used (" % paths[1]), 1, said[-4000:])
            self.assertNotIn("korvelin: %s" % paths[0], said, "the places are valid")

        self.start_with("data", "places.json", lambda p: write(p, many),
                        also=[("data", "carried.json", lambda p: write(
                            p, '{"korvelin":{"done":true,"tries":1,"result":' + DEEP + "}}"))],
                        check=check, peak=False)  # 100,000 valid places are the shell's to hold

    def test_places_a_fifo(self):
        self.start_with("data", "places.json", fifo)

    def test_grants_a_fifo(self):
        self.start_with("data", "grants.json", fifo)

    def test_window_state_a_fifo(self):
        self.start_with("config", ".window-state.json", fifo)

    def test_places_a_link_to_dev_zero(self):
        self.start_with("data", "places.json", link_to_zero)

    def test_grants_a_link_to_dev_zero(self):
        self.start_with("data", "grants.json", link_to_zero)

    def test_places_sparse_and_huge(self):
        self.start_with("data", "places.json", sparse)

    def test_shell_json_sparse_and_huge(self):
        self.start_with("site", "shell.json", sparse)


if __name__ == "__main__":
    main()
