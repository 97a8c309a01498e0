"""The consent panel of device sockets, for real: the program runs in a network namespace
of the test's own with 203.0.113.7 on its loopback device and a Modbus device listening
there. Closing the first panel refuses the open; "Connect" on the second opens the socket;
the third open of the same host asks nothing."""
import socket
import unittest

import message_panel
from harness import Shell, in_own_network_namespace, main, need_tools

PANEL = "Connect to a device?"


def panels(shell):
    return message_panel.panels(shell, PANEL)


def wait_for_panel(shell):
    return message_panel.wait_for_panel(shell, PANEL)


class DeviceConsent(unittest.TestCase):
    def test_closing_refuses_and_connect_opens(self):
        need_tools("xdotool", "wmctrl")
        device = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        device.bind(("203.0.113.7", 1502))
        device.listen(8)
        with Shell(pages="device_consent", window_manager=True) as shell:
            wait_for_panel(shell)
            shell.on_display("wmctrl", "-c", PANEL)
            first = shell.wait_for(lambda r: r.get("attempt") == 1)
            self.assertEqual(first.get("refused"), "not_allowed: you did not allow a connection to that device")

            # The default button is Cancel; Connect is the one to its left.
            wid = wait_for_panel(shell)
            shell.on_display("xdotool", "windowactivate", "--sync", wid)
            shell.on_display("xdotool", "key", "Left", "space")
            second = shell.wait_for(lambda r: r.get("attempt") == 2)
            self.assertEqual(second.get("id"), 1, second)
            device.settimeout(30)
            conn, peer = device.accept()
            conn.close()

            third = shell.wait_for(lambda r: r.get("attempt") == 3)
            self.assertEqual(third.get("id"), 2, "asked again, or not opened: %s" % third)
            self.assertEqual(panels(shell), [])
        device.close()


if __name__ == "__main__":
    if in_own_network_namespace("203.0.113.7/32"):
        main()
