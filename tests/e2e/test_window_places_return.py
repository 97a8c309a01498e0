"""Windows and torn-off blocks come back where they were. Each test runs the program twice
on one data folder, with openbox placing the windows: an app window moved and closed
reopens at the same physical place and size (at display scale 1 and 2), a maximized one
comes back maximized and unmaximizes to its recorded size, one whose place lies on a part
of the screen that is gone opens centred at 1440 x 900, a pop-up titled by its page comes
back to its place, and the blocks still out when their app window closed are offered to
that app once at the next start."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import HarnessError, Shell, main, need_tools, wait_until

DATA = "app.korvelin.studio"


class World:
    """The data folder two runs share."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="kl-places-")
        self.data_home = os.path.join(self.folder, "data")

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def run(self, blocks=(), screen="2560x1600x24", env=None):
        plan = "window.plan = %s;" % json.dumps({"blocks": list(blocks)})
        return Shell(pages="window_places_return", shell_json={"suite": True}, files={"plan.js": plan},
                     env=dict(env or {}, XDG_DATA_HOME=self.data_home), window_manager=True, screen=screen)

    def file(self, name):
        return os.path.join(self.data_home, DATA, name)

    def read(self, name):
        try:
            with open(self.file(name)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def place(self, key):
        text = self.read("places.json")
        return json.loads(text).get(key) if text else None


def windows_titled(shell, title):
    """The X windows with this title (xdotool's search fails when it finds none)."""
    done = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], capture_output=True, text=True,
                          env=dict(os.environ, DISPLAY=shell.display.name), timeout=30)
    return done.stdout.split()


def window(shell, title):
    """The X window of the shell's window with this title, once there is one."""
    return wait_until(lambda: windows_titled(shell, title), "a window titled %s" % title, 60, shell)[0]


def geometry(shell, wid):
    """The window's content rectangle on the screen: x, y, width, height (X's pixels)."""
    out = dict(line.split("=", 1) for line in
               shell.on_display("xdotool", "getwindowgeometry", "--shell", wid).split())
    return tuple(int(out[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


def settled(shell, wid, check, what):
    """The window's geometry once `check` holds for it in two looks in a row."""
    last = [None]

    def look():
        now = geometry(shell, wid)
        steady = now == last[0] and check(now)
        last[0] = now
        return now if steady else None

    return wait_until(look, lambda: "%s (last seen %s)" % (what, last[0]), 60, shell)


def maximized(shell, wid):
    state = shell.on_display("xprop", "-id", wid, "_NET_WM_STATE")
    return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state


def close(shell, title):
    shell.on_display("wmctrl", "-c", title)


def hub_opened(shell):
    report = shell.wait_for(lambda r: "opened" in r or "failed" in r)
    if "failed" in report:
        raise HarnessError("the hub could not open the app: %s\n%s" % (report["failed"], shell.output()))
    return shell.wait_for(lambda r: r.get("app") == "halvoric")


class Places(unittest.TestCase):
    def setUp(self):
        need_tools("xdotool", "wmctrl", "xprop")
        self.world = World()
        self.addCleanup(self.world.close)

    def wait_for_place(self, shell, key, check=lambda place: True):
        return wait_until(lambda: (lambda p: p if p and check(p) else None)(self.world.place(key)),
                          "the place of %s in places.json" % key, 60, shell)

    def move_close_and_reopen(self, env, size):
        """Moves and sizes the app window, closes it and opens it again in a second run:
        where it was before closing, and where it came back."""
        with self.world.run(env=env, screen="3840x2400x24") as shell:
            hub_opened(shell)
            wid = window(shell, "Halvoric")
            settled(shell, wid, lambda g: True, "the new window")
            shell.on_display("xdotool", "windowsize", wid, str(size[0]), str(size[1]))
            shell.on_display("xdotool", "windowmove", wid, "300", "200")
            before = settled(shell, wid, lambda g: g[2:] == size and g[:2] != (0, 0), "the moved window")
            close(shell, "Halvoric")
            self.wait_for_place(shell, "halvoric")
        with self.world.run(env=env, screen="3840x2400x24") as shell:
            hub_opened(shell)
            wid = window(shell, "Halvoric")
            after = settled(shell, wid, lambda g: g == before, "the window back at %s" % (before,))
        return before, after

    def test_a_moved_window_comes_back_at_the_same_place_and_size(self):
        before, after = self.move_close_and_reopen({}, (1500, 1000))
        self.assertEqual(after, before)
        place = self.world.place("halvoric")
        self.assertEqual((place["w"], place["h"], place["maximized"]), (1500, 1000, False))

    def test_at_scale_2_sizes_are_logical_and_positions_physical(self):
        before, after = self.move_close_and_reopen({"GDK_SCALE": "2"}, (2880, 1800))
        self.assertEqual(after, before)
        place = self.world.place("halvoric")
        self.assertEqual((place["w"], place["h"]), (1440, 900))

    def test_a_maximized_window_comes_back_maximized_and_unmaximizes_to_its_size(self):
        with self.world.run() as shell:
            hub_opened(shell)
            wid = window(shell, "Halvoric")
            settled(shell, wid, lambda g: True, "the new window")
            shell.on_display("xdotool", "windowsize", wid, "1100", "700")
            settled(shell, wid, lambda g: g[2:] == (1100, 700), "the resized window")
            shell.on_display("wmctrl", "-r", "Halvoric", "-b", "add,maximized_vert,maximized_horz")
            wait_until(lambda: maximized(shell, wid), "the window maximized", 60, shell)
            settled(shell, wid, lambda g: g[2] > 2000, "the maximized window")
            close(shell, "Halvoric")
            place = self.wait_for_place(shell, "halvoric")
        self.assertEqual((place["w"], place["h"], place["maximized"]), (1100, 700, True))
        with self.world.run() as shell:
            hub_opened(shell)
            wid = window(shell, "Halvoric")
            wait_until(lambda: maximized(shell, wid), "the window back maximized", 60, shell)
            shell.on_display("wmctrl", "-r", "Halvoric", "-b", "remove,maximized_vert,maximized_horz")
            settled(shell, wid, lambda g: g[2:] == (1100, 700), "the window at its recorded size")

    def test_a_place_on_a_part_of_the_screen_that_is_gone_opens_centred(self):
        with self.world.run(screen="3200x1200x24") as shell:
            hub_opened(shell)
            wid = window(shell, "Halvoric")
            settled(shell, wid, lambda g: True, "the new window")
            shell.on_display("xdotool", "windowsize", wid, "1000", "700")
            shell.on_display("xdotool", "windowmove", wid, "2100", "100")
            settled(shell, wid, lambda g: g[0] >= 2100 and g[2:] == (1000, 700), "the moved window")
            close(shell, "Halvoric")
            place = self.wait_for_place(shell, "halvoric")
        self.assertGreaterEqual(place["x"], 2100)
        with self.world.run(screen="1600x1200x24") as shell:
            hub_opened(shell)
            wid = window(shell, "Halvoric")
            x, y, w, h = settled(shell, wid, lambda g: g[2:] == (1440, 900), "the window at 1440 x 900")
            # Centred (the window manager would put a window it places itself at the top left);
            # its frame, a title bar above and thin borders, is the window manager's.
            self.assertLessEqual(abs(x + w // 2 - 800), 16, (x, y, w, h))
            self.assertLessEqual(abs(y + h // 2 - 600), 64, (x, y, w, h))


class TornOffBlocks(unittest.TestCase):
    def setUp(self):
        need_tools("xdotool", "wmctrl")
        self.world = World()
        self.addCleanup(self.world.close)

    def test_blocks_come_back_to_their_place_and_open_blocks_are_offered_once(self):
        with self.world.run(blocks=["Layers", "Tools", "Notes", "Colours"]) as shell:
            first = hub_opened(shell)
            self.assertEqual((first["restored"], first["again"]), ([], []))
            layers = window(shell, "Layers")
            for title in ("Tools", "Notes", "Colours"):
                window(shell, title)
            settled(shell, layers, lambda g: True, "the pop-up shown")
            shell.on_display("xdotool", "windowsize", layers, "500", "400")
            shell.on_display("xdotool", "windowmove", layers, "700", "300")
            before = settled(shell, layers, lambda g: g[2:] == (500, 400) and g[0] >= 700, "the moved pop-up")
            close(shell, "Layers")
            wait_until(lambda: "rect\thalvoric|Layers\t" in self.world.read("popup-windows.txt"),
                       "the pop-up's place in popup-windows.txt", 60, shell)
            # Its app window closes with three blocks out: the shell closes them.
            close(shell, "Halvoric")
            wait_until(lambda: not any(windows_titled(shell, t) for t in ("Tools", "Notes", "Colours", "Halvoric")),
                       "the app window and its pop-ups closed", 60, shell)
        text = self.world.read("popup-windows.txt")
        self.assertTrue(text.startswith("# Korvelin Studio: where torn-off windows were. "
                                        "App, block title and numbers only.\n"), text)
        self.assertEqual(sorted(line for line in text.splitlines() if line.startswith("restore\t")),
                         ["restore\thalvoric|Colours", "restore\thalvoric|Notes", "restore\thalvoric|Tools"])

        with self.world.run(blocks=["Layers"]) as shell:
            second = hub_opened(shell)
            self.assertEqual(sorted(second["restored"]), ["Colours", "Notes", "Tools"])
            self.assertEqual(second["again"], [])
            layers = window(shell, "Layers")
            settled(shell, layers, lambda g: g == before, "the pop-up back at %s" % (before,))
            log = wait_until(lambda: (lambda t: t if "put back where it was" in t else None)(
                self.world.read("startup.log")), "the put-back mark", 60, shell)
            self.assertRegex(log, r"pop-up window popup-\d+ put back where it was")
        self.assertNotIn("restore\t", self.world.read("popup-windows.txt"))


if __name__ == "__main__":
    main()
