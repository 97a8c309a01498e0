"""The sign-in window and the sign-in it shows, against a website stand-in on 127.0.0.1 and
a real keyring on a private bus: account.open() twice gives one window, a child of the hub;
it shows the code and the time left; after approval the hub and an app window hear
"signed_in" with the user, and nothing a page can see holds the token."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import PRELUDE, Shell, Standin, main, need_tools, wait_until

TOKEN = "kvl_e2e_secret_token_7f3a"

# The test's own addition to the prelude: the sign-in page is the shell's, so this watches
# what it shows and reports each change.
WATCH = r"""
(function () {
  if (location.pathname !== '/.shell/account.html' || typeof klTest === 'undefined') return;
  var last = '';
  setInterval(function () {
    var d = document;
    var shown = ['signed_out', 'waiting', 'signed_in'].filter(function (v) {
      var e = d.getElementById(v);
      return e && !e.hidden;
    });
    var text = function (id) { var e = d.getElementById(id); return e ? e.textContent : null; };
    var page = { view: shown[0] || '', code: text('code'), left: text('left'), user: text('user') };
    var s = JSON.stringify(page);
    if (s !== last) { last = s; klTest.report({ accountPage: page }); }
  }, 200);
})();
"""


class Keyring:
    """gnome-keyring's Secret Service, unlocked, on a private session bus."""

    def __init__(self, home, runtime):
        self.address_file = os.path.join(home, "bus-address")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_RUNTIME_DIR=runtime)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("DISPLAY", None)
        self.env = env
        self.proc = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c",
             'printf kl-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && '
             'echo "$DBUS_SESSION_BUS_ADDRESS" > "$0.tmp" && mv "$0.tmp" "$0" && exec sleep 600',
             self.address_file], env=env, start_new_session=True)
        wait_until(lambda: os.path.exists(self.address_file), "the private bus", 60)
        with open(self.address_file) as f:
            self.address = f.read().strip()

    def lookup(self, account):
        done = subprocess.run(["secret-tool", "lookup", "service", "app.korvelin.studio", "account", account],
                              env=dict(self.env, DBUS_SESSION_BUS_ADDRESS=self.address), capture_output=True,
                              text=True, timeout=30)
        return done.stdout

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait()


class AccountWindow(unittest.TestCase):
    def test_one_window_the_code_then_signed_in_everywhere(self):
        need_tools("xdotool", "xprop")
        shell = Shell(pages="account_window", shell_json={"suite": True}, window_manager=True)
        standin = Standin(shell.tmp)
        keyring = Keyring(shell.home, shell._dir("keyring-runtime"))
        try:
            site = standin.url
            standin.routes({
                "POST /api/v1/device/code": [{"status": 200, "json": {"data": {
                    "device_code": "dev-e2e", "user_code": "WXYZ-1234", "verification_uri": site + "/device",
                    "verification_uri_complete": site + "/device?code=WXYZ-1234", "expires_in": 90,
                    "interval": 1}}}],
                "POST /api/v1/device/token": [{"status": 400, "json": {"code": "authorization_pending"}}],
                "GET /api/v1/me": [{"status": 200, "json": {"data": {"user": {
                    "name": "Ana", "email": "ana@example.com"}}}}],
            })
            prelude = os.path.join(shell.tmp, "prelude.js")
            with open(PRELUDE) as f, open(prelude, "w") as out:
                out.write(f.read() + WATCH)
            shell.env_extra.update({"KL_TEST_SITE": site, "DBUS_SESSION_BUS_ADDRESS": keyring.address,
                                    "KL_TEST_PRELUDE": prelude})
            shell.default_programs(("http", "https"))
            with shell:
                hub = shell.wait_for(lambda r: "opened" in r or "failed" in r)
                self.assertNotIn("failed", hub)
                self.assertEqual(hub["opened"], [None, None])
                waiting = shell.wait_for(lambda r: "waiting" in r)["waiting"]
                self.assertEqual((waiting["state"], waiting["code"]), ("waiting", "WXYZ-1234"))

                page = shell.wait_for(lambda r: r.get("accountPage", {}).get("view") == "waiting")["accountPage"]
                self.assertEqual(page["code"], "WXYZ-1234")
                self.assertEqual(page["left"], "The code works for 2 more minutes.")

                signs = shell.on_display("xdotool", "search", "--name", "^Sign in to 127.0.0.1$").split()
                self.assertEqual(len(signs), 1, "one sign-in window")
                hubs = shell.on_display("xdotool", "search", "--name", "^Hub$").split()
                self.assertEqual(len(hubs), 1)
                transient = shell.on_display("xprop", "-id", signs[0], "WM_TRANSIENT_FOR")
                self.assertIn(hex(int(hubs[0])), transient, "a child of the hub")
                wait_until(lambda: site + "/device?code=WXYZ-1234" in shell.opened_links(),
                           "the device page in the person's browser", 30, shell)

                standin.routes({
                    "POST /api/v1/device/token": [{"status": 200, "json": {"data": {"access_token": TOKEN}}}],
                    "GET /api/v1/me": [{"status": 200, "json": {"data": {"user": {
                        "name": "Ana", "email": "ana@example.com"}}}}],
                })
                user = {"email": "ana@example.com", "name": "Ana"}
                signed_in = lambda key: lambda r: (r.get(key) or {}).get("state") == "signed_in"
                self.assertEqual(shell.wait_for(signed_in("hubStatus"))["hubStatus"]["user"], user)
                self.assertEqual(shell.wait_for(signed_in("appStatus"))["appStatus"]["user"], user)
                page = shell.wait_for(lambda r: r.get("accountPage", {}).get("view") == "signed_in")["accountPage"]
                self.assertEqual(page["user"], "Ana (ana@example.com)")

                cloud = shell.wait_for(lambda r: "cloud" in r or "cloudFailed" in r)
                self.assertEqual(cloud["cloud"]["status"], 200, cloud)
                self.assertEqual(cloud["cloud"]["headers"], {"content-type": "application/json"})
                sent = [r for r in standin.requests() if r.get("path") == "/api/v1/me?fields=all"]
                self.assertEqual(sent[-1]["headers"]["authorization"], "Bearer " + TOKEN)
                self.assertEqual(keyring.lookup("127.0.0.1"), TOKEN)

                seen = json.dumps(shell.reports()) + shell.console()
                self.assertNotIn(TOKEN, seen, "no page answer or page-visible value holds the token")
        finally:
            standin.stop()
            keyring.stop()


if __name__ == "__main__":
    main()
