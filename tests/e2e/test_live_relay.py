"""Two shells, and between them only the website's relay (tests/live/relay_double.mjs on
127.0.0.1, the site of both shells through KL_TEST_SITE): an app window of the first hosts a
live session, registers its room with the relay under a ticket, hears that the relay is ready
and makes an invite code; an app window of the second joins the room's relay address through
its join transport, pairs with the code, is approved, edits, and both see the commit. The host
window then stops the relay: it hears "stopped", and the joiner's transport ends. The relay's
log shows the ticket and the joiner's bytes on their way through it. Both pages speak through
the pages' live client (tests/live/live_client.mjs)."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from harness import go, guest_edit_seen_by_both, main, Shell, wait_until, with_live_client

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

ROOM = "AB12CD34"
# Written into the registration as a JSON string, so its quotes and backslash must be escaped.
TICKET = 'relay-ticket "7" \\ e2e'


class RelayDouble:
    """The relay double, carrying joiners, in a folder of its own."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kl-relay-")
        self.proc = subprocess.Popen(["node", os.path.join(ROOT, "tests", "live", "relay_double.mjs"), self.dir, "relay"],
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        ports = os.path.join(self.dir, "ports")
        wait_until(lambda: os.path.exists(ports) or self.proc.poll() is not None, "the relay double listening")
        with open(ports) as f:
            self.port = dict(line.split() for line in f if line.strip())["plain"]
        self.site = "http://127.0.0.1:%s" % self.port

    def url(self, role):
        return "ws://127.0.0.1:%s/live/relay/%s/%s" % (self.port, role, ROOM)

    def events(self):
        out = []
        with open(os.path.join(self.dir, "log")) as f:
            for line in f:
                if line.endswith("\n"):
                    out.append(json.loads(line))
        return [e for e in out if e.get("room") == ROOM]

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)
        if os.environ.get("KL_E2E_KEEP") == "1":
            print("kept:", self.dir, file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def relay_shell(role, site):
    # The devices pages' hub opens one korvelin app window; this test's page takes its place.
    shell = Shell(pages=["devices", "steps", "live_relay"], shell_json={"suite": True}, files={"role.json": json.dumps(role)})
    shell.env_extra["KL_TEST_SITE"] = site
    return with_live_client(shell)



def frame_client(hex_text):
    """The kind and the relay client id of a relay frame written as hex."""
    return int(hex_text[:2], 16), int(hex_text[2:10], 16)


class LiveRelay(unittest.TestCase):
    def test_a_joiner_elsewhere_edits_the_hosted_session_through_the_relay(self):
        with RelayDouble() as relay, \
                relay_shell({"role": "host", "url": relay.url("host"), "ticket": TICKET}, relay.site) as host:
            started = host.wait_for(lambda r: "relayStarted" in r or "failed" in r, timeout=120)
            self.assertEqual(started, {"relayStarted": None})
            ready = host.wait_for(lambda r: "relay" in r or "failed" in r)
            self.assertEqual(ready.get("relay"), {"state": "ready", "room": ROOM, "max_clients": 8}, ready)
            invite = host.wait_for(lambda r: "code" in r or "failed" in r)
            self.assertNotIn("failed", invite)
            with relay_shell({"role": "join", "url": relay.url("join"), "code": invite["code"]}, relay.site) as joiner:
                self.assertEqual(host.wait_for(lambda r: "joined" in r, timeout=120)["joined"], "Guest")
                guest_edit_seen_by_both(self, host, joiner)

                # The host stops the relay: it hears so, and the relay ends the joiner's socket.
                go(host, "stop", {})
                self.assertEqual(host.wait_for(lambda r: "relayStop" in r), {"relayStop": None})
                host.wait_for(lambda r: r.get("relay", {}).get("state") == "stopped")
                self.assertEqual([r["relay"] for _, r in host.reports() if "relay" in r],
                                 [{"state": "ready", "room": ROOM, "max_clients": 8}, {"state": "stopped"}])
                self.assertEqual(joiner.wait_for(lambda r: "joinClosed" in r)["joinClosed"],
                                 {"reason": "room ended", "code": 1000})
                for shell in (host, joiner):
                    self.assertEqual([r for _, r in shell.reports() if "failed" in r], [])

            # Both sockets have ended by now; the relay may still be writing down that they did.
            wait_until(lambda: {"close", "join-close"} <= {e["event"] for e in relay.events()}, "the relay's last notes")
            events = relay.events()
            # One host connection: its registration carried the ticket, its last word was "end".
            self.assertEqual([e["event"] for e in events if e["event"] in ("connect", "close")], ["connect", "close"])
            texts = [bytes.fromhex(e["hex"]).decode() for e in events if e["event"] == "text"]
            self.assertEqual(texts[0], json.dumps({"t": "host", "ticket": TICKET}, separators=(",", ":")))
            self.assertEqual(texts[1:], ['{"t":"end"}'])
            # One joiner, whose bytes went to the host through the relay and back to it by its id.
            joins = [e for e in events if e["event"] == "join"]
            self.assertEqual(len(joins), 1)
            client = joins[0]["client"]
            from_joiner = [e for e in events if e["event"] == "join-binary"]
            # The pairing's two messages, the hello and the edit at least.
            self.assertGreaterEqual(len(from_joiner), 4)
            self.assertTrue(all(e["client"] == client for e in from_joiner))
            to_joiner = [frame_client(e["hex"]) for e in events if e["event"] == "binary"]
            self.assertEqual({c for _, c in to_joiner}, {client})
            # The pairing's two answers, the welcome and the commit at least.
            self.assertGreaterEqual(to_joiner.count((0, client)), 4)
            # The joiner's socket ended once, its closing handshake answered by the shell.
            self.assertEqual([e["code"] for e in events if e["event"] == "join-close"], [1000])


if __name__ == "__main__":
    main()
