"""Two shells as two computers on one network: each program, with its display, in a network
namespace of its own, the two joined by a veth pair (10.77.0.1 and 10.77.0.2). An app window
of the first hosts a live session, announces it under a tag and makes an invite code; an app
window of the second browses for that tag, finds the host's own address on the link (not
loopback), joins there through its join transport, pairs with the code, is approved, edits, and
both see the commit. The host then takes the announcement back, and a short browse finds
nothing. Both pages speak through the pages' live client (tests/live/live_client.mjs)."""
import ipaddress
import json
import os
import unittest

from harness import go, guest_edit_seen_by_both, LinkedNamespaces, main, Shell, with_live_client

TAG = "h4"


def nearby_shell(role, netns):
    # The devices pages' hub opens one korvelin app window; this test's page takes its place.
    shell = Shell(pages=["devices", "steps", "live_nearby"], shell_json={"suite": True},
                  files={"role.json": json.dumps(role)}, netns=netns)
    return with_live_client(shell)


class LiveNearby(unittest.TestCase):
    def test_a_joiner_finds_the_announced_session_on_the_link_and_edits_it(self):
        with LinkedNamespaces(("10.77.0.1/24", "10.77.0.2/24")) as link, \
                nearby_shell({"role": "host", "tag": TAG}, link.paths[0]) as host:
            self.assertIsNone(host.wait_for(lambda r: "advertised" in r or "failed" in r, timeout=120).get("failed"))
            invite = host.wait_for(lambda r: "code" in r or "failed" in r)
            self.assertNotIn("failed", invite)
            self.assertTrue(invite["running"])
            with nearby_shell({"role": "join", "tag": TAG.upper()}, link.paths[1]) as joiner:
                found = joiner.wait_for(lambda r: "found" in r or "failed" in r, timeout=120)
                self.assertEqual(found.get("found"), [{"addr": link.address(0), "port": invite["port"], "app": "korvelin"}],
                                 found)
                self.assertFalse(ipaddress.ip_address(found["found"][0]["addr"]).is_loopback)
                go(joiner, "code", {"code": invite["code"]})
                self.assertEqual(joiner.wait_for(lambda r: "url" in r)["url"],
                                 "ws://%s:%d/live" % (link.address(0), invite["port"]))
                self.assertEqual(host.wait_for(lambda r: "joined" in r)["joined"], "Guest")
                guest_edit_seen_by_both(self, host, joiner)
                # The announcement is taken back while the session goes on: nothing is found.
                self.assertIsNone(host.wait_for(lambda r: "unadvertised" in r or "failed" in r).get("unadvertised"))
                go(joiner, "unadvertised", {})
                self.assertEqual(joiner.wait_for(lambda r: "foundAfter" in r or "failed" in r).get("foundAfter"), [])
                for shell in (host, joiner):
                    self.assertEqual([r for _, r in shell.reports() if "failed" in r], [])


if __name__ == "__main__":
    main()
