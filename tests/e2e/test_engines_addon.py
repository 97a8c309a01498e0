"""The consent panel of add-on engines, for real: a page starts an add-on's render four times
with a fake renderer on PATH. Closing the first panel and "Don't allow" on the second refuse;
"Allow" on the third runs the job to its frame; the fourth start asks nothing."""
import os
import shutil
import tempfile
import time
import unittest

import message_panel
from harness import Shell, main, need_tools

PANEL = "Run a program for an add-on?"
NOT_ALLOWED = "not_allowed: you did not allow this add-on to run that program"

RENDERER = """#!/bin/sh
[ "$1" = "$PWD/engine/render.py" ] && [ "$2" = "$PWD/out" ] || exit 9
echo "Fra:1 | Sample 1/1"
printf 'frame of %s' "$(cat engine/render.py)" > out/frame.png
echo KLRESULT out/frame.png
"""


def panels(shell):
    return message_panel.panels(shell, PANEL)


def wait_for_panel(shell):
    """The panel, activated and given the keyboard."""
    wid = message_panel.wait_for_panel(shell, PANEL)
    shell.on_display("xdotool", "windowactivate", "--sync", wid)
    time.sleep(0.5)
    return wid


class AddonConsent(unittest.TestCase):
    def test_close_refuse_allow_then_remembered(self):
        need_tools("xdotool", "wmctrl")
        world = tempfile.mkdtemp(prefix="kl-e2e-addon-")
        self.addCleanup(shutil.rmtree, world, ignore_errors=True)
        os.makedirs(os.path.join(world, "bin"))
        renderer = os.path.join(world, "bin", "render")
        with open(renderer, "w") as f:
            f.write(RENDERER)
        os.chmod(renderer, 0o755)
        env = {"PATH": os.path.join(world, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
        with Shell(pages=["job_package", "engines_addon"], env=env, window_manager=True) as shell:
            wait_for_panel(shell)
            shell.on_display("wmctrl", "-c", PANEL)
            first = shell.wait_for(lambda r: r.get("attempt") == 1)
            self.assertEqual(first.get("refused"), NOT_ALLOWED)

            # "Don't allow" is the default button, and has the keyboard.
            wait_for_panel(shell)
            shell.on_display("xdotool", "key", "space")
            second = shell.wait_for(lambda r: r.get("attempt") == 2)
            self.assertEqual(second.get("refused"), NOT_ALLOWED)
            self.assertFalse(os.path.exists(shell.data_file("engines.conf")))

            # "Allow" is the one to its left.
            wait_for_panel(shell)
            shell.on_display("xdotool", "key", "Left", "space")
            third = shell.wait_for(lambda r: r.get("attempt") == 3)
            self.assertEqual(third, {"attempt": 3, "id": 1, "state": "done", "frame": 'frame of print("frame")'})
            with open(shell.data_file("engines.conf")) as f:
                self.assertEqual(f.read(), "allow:studio-render:render\tallowed\n")

            fourth = shell.wait_for(lambda r: r.get("attempt") == 4)
            self.assertEqual(fourth.get("id"), 2, "asked again, or not started: %s" % fourth)
            self.assertEqual(panels(shell), [])


if __name__ == "__main__":
    main()
