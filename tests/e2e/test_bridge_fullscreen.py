"""Full screen of the page's root element is the window's native full screen; leaving it
from outside the page (the window manager) is seen by the page, and the page can leave.
Without a window manager to grant it, the page is told the window did not go full screen."""
import subprocess
import unittest

from harness import Shell, main, need_tools, wait_until


def window_states(display):
    """The _NET_WM_STATE atoms of the shell's one managed window."""
    env = {"DISPLAY": display, "PATH": "/usr/bin:/bin"}
    listed = subprocess.run(["wmctrl", "-l"], env=env, capture_output=True, text=True, check=True).stdout.split()
    if not listed:
        return None
    state = subprocess.run(["xprop", "-id", listed[0], "_NET_WM_STATE"], env=env, capture_output=True, text=True).stdout
    return state


def wait_state(shell, full):
    wait_until(lambda: ("_NET_WM_STATE_FULLSCREEN" in (window_states(shell.display.name) or "")) == full,
               "the window %sin full screen" % ("" if full else "not "), shell=shell)


class BridgeFullScreen(unittest.TestCase):
    def test_root_element_full_screen_is_the_windows(self):
        need_tools("wmctrl", "xprop")
        with Shell(pages="bridge_fullscreen", window_manager=True) as shell:
            display = shell.display.name
            entered = shell.wait_for(lambda r: r.get("entered"))
            self.assertNotIn("failure", entered)
            self.assertEqual({k: entered[k] for k in ("enabled", "shared", "element", "changes")},
                             {"enabled": True, "shared": True, "element": True, "changes": [True]})
            # Other elements keep the engine's own full screen (which wants a user gesture).
            self.assertNotIn(entered["body"], ("resolved", "Full screen is not available"))
            wait_state(shell, True)

            # Leaving with the window manager, as the window's own controls would.
            subprocess.run(["wmctrl", "-r", ":ACTIVE:", "-b", "remove,fullscreen"],
                           env={"DISPLAY": display, "PATH": "/usr/bin:/bin"}, check=True)
            left = shell.wait_for(lambda r: r.get("left"))
            self.assertEqual(left["changes"], [True, False])

            shell.wait_for(lambda r: r.get("reentered"))
            exited = shell.wait_for(lambda r: r.get("exited"))
            self.assertNotIn("failure", exited)
            self.assertEqual((exited["element"], exited["changes"]), (None, [True, False, True, False]))
            wait_state(shell, False)

    def test_a_request_nobody_grants_leaves_the_page_as_it_was(self):
        # No window manager: the request goes to the X server and nobody answers it.
        with Shell(pages="bridge_fullscreen") as shell:
            entered = shell.wait_for(lambda r: r.get("entered"))
            self.assertEqual(entered.get("failure"), "TypeError: The window did not go full screen")
            self.assertEqual({k: entered.get(k) for k in ("element", "changes", "windowSays")},
                             {"element": False, "changes": [], "windowSays": False})


if __name__ == "__main__":
    main()
