"""Where the hub comes back. At display scale 2 a saved place is where the window opens and
what it saves again, start after start, in a portable copy (places.json) and in an
installed one (.window-state.json); a saved size beyond every screen is held to the screen."""
import functools
import json
import os
import shutil
import tempfile
import time
import unittest

import harness
from harness import HarnessError, Shell, main, program

STATE = os.path.join(".config", "app.korvelin.studio", ".window-state.json")


class WideShell(Shell):
    """A Shell on a screen with room for the smallest hub (960 x 600 logical units, so
    1920 x 1200 pixels at scale 2) and space around it."""

    def start(self):
        real = harness.Display
        harness.Display = functools.partial(real, size="3840x2400x24")
        try:
            return super().start()
        finally:
            harness.Display = real


class PortableCopy:
    """The built program copied beside a shell.json that makes it portable."""

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="kl-portable-")
        built = program()
        shutil.copy2(built, os.path.join(self.folder, "korvelin-studio"))
        shutil.copytree(os.path.join(os.path.dirname(built), "webext"), os.path.join(self.folder, "webext"))
        with open(os.path.join(self.folder, "shell.json"), "w") as f:
            json.dump({"portable": True}, f)
        self.data = os.path.join(self.folder, "data")
        os.makedirs(self.data)
        self.built = built
        os.environ["KL_PROGRAM"] = os.path.join(self.folder, "korvelin-studio")
        return self

    def __exit__(self, *exc):
        os.environ["KL_PROGRAM"] = self.built
        shutil.rmtree(self.folder, ignore_errors=True)
        return False


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def close_hub(shell):
    """Closes the hub as its close button would (it saves its place then) and waits for the end."""
    shell.wait_for(lambda r: r.get("ready"))
    shell.on_display("wmctrl", "-c", "Korvelin Studio")
    if shell.wait_for_exit(30) != 0:
        raise HarnessError("the program failed\n" + shell.output())


class PlacesAtScale2(unittest.TestCase):
    def test_portable_hub_comes_back_where_it_was(self):
        place = {"x": 200, "y": 100, "w": 1000, "h": 700, "maximized": False}
        with PortableCopy() as copy:
            places = os.path.join(copy.data, "places.json")
            write(places, json.dumps({"main": place}))
            for start in (1, 2):
                with WideShell(pages="startup", env={"GDK_SCALE": "2"}, window_manager=True) as shell:
                    close_hub(shell)
                with open(places) as f:
                    self.assertEqual(json.load(f), {"main": place}, "start %d" % start)

    def test_installed_hub_comes_back_where_it_was(self):
        # Sizes here are pixels: 2000 x 1400 is 1000 x 700 at scale 2.
        state = {"main": {"x": 200, "y": 100, "width": 2000, "height": 1400, "maximized": False,
                          "visible": True, "decorated": True, "fullscreen": False}}
        for start in (1, 2):
            shell = WideShell(pages="startup", env={"GDK_SCALE": "2"}, window_manager=True)
            path = os.path.join(shell.home, STATE)
            write(path, json.dumps(state))
            with shell:
                close_hub(shell)
                with open(path) as f:
                    saved = json.load(f)["main"]
            self.assertEqual({k: saved[k] for k in ("x", "y", "width", "height")},
                             {"x": 200, "y": 100, "width": 2000, "height": 1400}, "start %d" % start)
            state = {"main": saved}  # the next start finds what this one saved


class HugeSavedSize(unittest.TestCase):
    def test_a_size_beyond_every_screen_is_held_to_the_screen(self):
        # Without a window manager the whole screen is work area.
        stored = json.dumps({"main": {"width": 20000, "height": 20000}})
        shell = Shell(pages="startup")
        path = os.path.join(shell.home, STATE)
        write(path, stored)
        with shell:
            shell.wait_for(lambda r: r.get("ready"))
            width, height = map(int, shell.on_display("xdotool", "getdisplaygeometry").split())
            hub = shell.on_display("xdotool", "search", "--name", "^Korvelin Studio$").split()[0]
            self.assertIn("Geometry: %dx%d\n" % (width, height),
                          shell.on_display("xdotool", "getwindowgeometry", hub))
            # Saved again once the new window has settled.
            deadline = time.monotonic() + 30
            while True:
                with open(path) as f:
                    text = f.read()
                if text != stored:
                    break
                if time.monotonic() > deadline:
                    raise HarnessError("the hub's state was not saved\n" + shell.output())
                time.sleep(0.1)
        saved = json.loads(text)["main"]
        self.assertEqual((saved["width"], saved["height"]), (width, height))


if __name__ == "__main__":
    main()
