"""Files dragged from another program onto an app window reach its page: an add-on file
through the page's add-on callback first, then the other files in one open call, readable
by the page from then on; the page keeps its document (no navigation to the file)."""
import os
import subprocess
import sys
import unittest

from harness import Shell, main, need_tools, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))


def geometry(shell, window):
    answer = shell.on_display("xdotool", "getwindowgeometry", "--shell", window)
    values = dict(line.split("=", 1) for line in answer.split())
    return {k: int(v) for k, v in values.items() if k in ("X", "Y", "WIDTH", "HEIGHT")}


def only_window(shell, name):
    found = []

    def look():
        done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True,
                              text=True, timeout=30, env=dict(os.environ, DISPLAY=shell.display.name))
        found[:] = done.stdout.split()
        return len(found) == 1

    wait_until(look, "one window named " + name, 30, shell)
    return found[0]


def place(shell, window, x, y):
    shell.on_display("xdotool", "windowmove", window, str(x), str(y))
    wait_until(lambda: geometry(shell, window)["X"] < x + 40, "the window moved", 30, shell)


def drag(shell, start, end, steps=24):
    # XDND needs motion events over the source and then over the target, with time between
    # them for the two programs to trade their messages.
    moves = ["mousemove", str(start[0]), str(start[1]), "mousedown", "1", "sleep", "0.2"]
    for i in range(1, steps + 1):
        x = start[0] + (end[0] - start[0]) * i // steps
        y = start[1] + (end[1] - start[1]) * i // steps
        moves += ["mousemove", str(x), str(y), "sleep", "0.05"]
    moves += ["mousemove", str(end[0] + 2), str(end[1] + 2), "sleep", "0.3", "mouseup", "1"]
    shell.on_display("xdotool", *moves, timeout=60)


class DropFiles(unittest.TestCase):
    def test_dropped_files_and_add_on_reach_the_app_page(self):
        need_tools("xdotool")
        shell = Shell(pages="drop_files", shell_json={"suite": True}, window_manager=True)
        outside = os.path.join(shell.tmp, "dragged")
        os.makedirs(outside)
        contents = {"notes.txt": "first dropped file", "plan.kld": "second dropped file",
                    "Tools.KLADDON.json": '{"name":"tools"}'}
        paths = {}
        for name, text in contents.items():
            paths[name] = os.path.join(outside, name)
            with open(paths[name], "w") as f:
                f.write(text)
        with shell:
            self.assertNotIn("failed", shell.wait_for(lambda r: "opened" in r or "failed" in r))
            ready = shell.wait_for(lambda r: r.get("ready"))
            target = only_window(shell, "^Drop target$")
            place(shell, target, 400, 100)

            env = shell.environment()
            source = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "drag_source.py"), paths["notes.txt"],
                 paths["Tools.KLADDON.json"], paths["plan.kld"]],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            try:
                picker = only_window(shell, "^Drag source$")
                place(shell, picker, 20, 100)
                src, dst = geometry(shell, picker), geometry(shell, target)
                drag(shell, (src["X"] + src["WIDTH"] // 2, src["Y"] + src["HEIGHT"] // 2),
                     (dst["X"] + dst["WIDTH"] // 2, dst["Y"] + dst["HEIGHT"] // 2))
                dropped = shell.wait_for(lambda r: "seen" in r)
            finally:
                source.kill()
                source.wait()

            self.assertEqual(dropped["seen"], [
                {"addon": "Tools.KLADDON.json", "text": contents["Tools.KLADDON.json"]},
                {"open": [paths["notes.txt"], paths["plan.kld"]]},
            ])
            self.assertEqual(dropped["texts"], [contents["notes.txt"], contents["plan.kld"]])
            self.assertEqual((dropped["href"], dropped["documentMark"]), (ready["href"], ready["documentMark"]))
            only_window(shell, "^Drop target$")


if __name__ == "__main__":
    main()
