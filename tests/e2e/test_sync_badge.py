"""The hub's sync state reaches the dock as the desktop's launcher-entry signal on the
session bus (a private bus of the test's own, watched with dbus-monitor); without a session
bus the command still answers."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import HarnessError, Shell, main, need_tools, wait_until

STEPS = 4


def launcher_signals(text):
    """The Update signals in dbus-monitor's output, as (application URI, {property: value})."""
    out = []
    for block in re.split(r"\n(?=signal )", text):
        if "interface=com.canonical.Unity.LauncherEntry; member=Update" not in block:
            continue
        uri = re.search(r'^\s+string "([^"]*)"', block, re.M).group(1)
        props = {}
        for name, kind, value in re.findall(r'string "([^"]+)"\s+variant\s+(\w+) (\S+)', block):
            props[name] = int(value) if kind.startswith("int") else value == "true"
        out.append((uri, props))
    return out


class PrivateBus:
    """A session bus of the test's own and a monitor of the launcher-entry signals on it."""

    def __init__(self, folder):
        need_tools("dbus-daemon", "dbus-monitor")
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            self.close()
            raise HarnessError("dbus-daemon gave no address")
        self.log = os.path.join(folder, "monitor.txt")
        with open(self.log, "w") as out:
            self.monitor = subprocess.Popen(
                ["dbus-monitor", "--address", self.address,
                 "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        # The monitor is ready once the bus has told it its own name.
        wait_until(lambda: "NameAcquired" in self.text(), "dbus-monitor on the private bus")

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def close(self):
        for proc in (getattr(self, "monitor", None), self.daemon):
            if proc and proc.poll() is None:
                proc.terminate()
                proc.wait(10)


class SyncBadge(unittest.TestCase):
    def test_states_reach_the_bus_as_launcher_entry_signals(self):
        folder = tempfile.mkdtemp(prefix="kl-bus-")
        bus = PrivateBus(folder)
        try:
            shell = Shell(pages="sync_badge", env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
            with shell:
                for n in range(STEPS):
                    report = shell.wait_for(lambda r, n=n: r.get("step") == n or r.get("failure"))
                    self.assertEqual(report.get("answer"), True, report)
                    wait_until(lambda n=n: len(launcher_signals(bus.text())) > n, "signal %d on the bus" % n,
                               shell=shell)
                    shell.write_site_file("next-%d.json" % n, "{}")
                done = shell.wait_for(lambda r: r.get("done"))
                self.assertNotIn("failure", done)
            signals = launcher_signals(bus.text())
        finally:
            bus.close()
            shutil.rmtree(folder, ignore_errors=True)
        uri = "application://korvelin-studio.desktop"
        self.assertEqual(signals, [
            (uri, {"count": 7, "count-visible": True, "urgent": False}),
            (uri, {"count": 100, "count-visible": True, "urgent": False}),  # shown as 99+
            (uri, {"count": 0, "count-visible": False, "urgent": True}),  # "!"
            (uri, {"count": 0, "count-visible": False, "urgent": False}),  # cleared
        ])
        # The installed desktop entry is the one the signal names.
        here = os.path.dirname(os.path.abspath(__file__))
        self.assertTrue(os.path.exists(os.path.join(here, "..", "..", "packaging", "korvelin-studio.desktop")))

    def test_without_a_bus_the_state_still_answers(self):
        with Shell(pages="sync_badge") as shell:
            for n in range(STEPS):
                report = shell.wait_for(lambda r, n=n: r.get("step") == n or r.get("failure"))
                self.assertEqual(report.get("answer"), True, report)
                shell.write_site_file("next-%d.json" % n, "{}")
            self.assertNotIn("failure", shell.wait_for(lambda r: r.get("done")))


if __name__ == "__main__":
    main()
