"""A website that answers as a hostile one would, against the real program in a real
window: the profile (/api/v1/me) holds a name nested 100,000 deep, and a cloud request is
answered 401 with 20 MiB of '['. The shell stays up, the page hears a signed-in status
without a user's texts, gets the 401 with its whole body, stays signed in, and the shell's
memory grows by less than 64 MiB over the request (its peak reset just before)."""
import os
import subprocess
import unittest

from harness import Keyring, Shell, Standin, main

BUNDLE = "app.korvelin.studio"
DEEP = "[" * 100000 + "]" * 100000
BODY_SIZE = 20 << 20
MAX_GROWTH_KIB = 64 * 1024


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


class HostileAnswers(unittest.TestCase):
    def test_a_deep_profile_and_a_401_of_brackets(self):
        shell = Shell(pages="hostile_answers")
        standin = Standin(shell.tmp)
        keyring = Keyring(shell.home, shell._dir("keyring-runtime"))
        try:
            standin.routes({
                "GET /api/v1/me": [{"status": 200, "headers": {"Content-Type": "application/json"},
                                    "body": '{"data":{"user":{"email":"a@b.c","name":' + DEEP + "}}}"}],
                "GET /api/v1/sync/hostile": [{"status": 401, "headers": {"Content-Type": "application/json"},
                                              "body": "[" * BODY_SIZE}],
            })
            subprocess.run(["secret-tool", "store", "--label=test", "service", BUNDLE, "account", "127.0.0.1"],
                           input=b"kvl_e2e_hostile_token", check=True,
                           env=dict(keyring.env, DBUS_SESSION_BUS_ADDRESS=keyring.address))
            shell.env_extra.update({"KL_TEST_SITE": standin.url, "DBUS_SESSION_BUS_ADDRESS": keyring.address})
            with shell:
                first = shell.wait_for(lambda r: "ready" in r or "done" in r, timeout=90)
                self.assertIn("ready", first, first)
                self.assertEqual(first["ready"]["state"], "signed_in")
                self.assertEqual(first["ready"]["user"], {"email": None, "name": None})

                pid = shell.proc.pid
                with open("/proc/%d/clear_refs" % pid, "w") as f:
                    f.write("5")  # the peak starts again from what the shell holds now
                before = status_kib(pid, "VmRSS")
                shell.write_site_file("go.txt", "go")
                done = shell.wait_for(lambda r: "done" in r, timeout=120)["done"]
                growth = status_kib(pid, "VmHWM") - before

                self.assertNotIn("error", done, done)
                self.assertEqual(done["cloud"], {"status": 401, "size": BODY_SIZE, "head": "[[[["})
                self.assertEqual(done["after"]["state"], "signed_in", "a body that is no revocation signs nothing out")
                self.assertIsNone(shell.proc.poll(), "the shell is still up")
                self.assertLess(growth, MAX_GROWTH_KIB, "grew by %d KiB" % growth)
                mes = [r for r in standin.requests() if r.get("path") == "/api/v1/me"]
                self.assertTrue(mes, "the profile was asked for")
        finally:
            standin.stop()
            keyring.stop()


if __name__ == "__main__":
    main()
