"""Two shells, as two computers on one network: an app window of the first hosts a live
session (its local transport), says hello as the host and makes an invite code; an app window
of the second joins ws://127.0.0.1:<port>/live through its join transport, pairs with the code,
is approved by the host window, and its edit is committed and seen by both; the host window
then leaves and the joiner hears of it. Both pages speak through the pages' live client
(tests/live/live_client.mjs) on npm's noble and msgpack packages."""
import json
import unittest

from harness import guest_edit_seen_by_both, main, Shell, with_live_client


def live_shell(role):
    # The devices pages' hub opens one korvelin app window; this test's page takes its place.
    return with_live_client(Shell(pages=["devices", "live_session"], shell_json={"suite": True},
                                  files={"role.json": json.dumps(role)}))


class LiveSession(unittest.TestCase):
    def test_a_joiner_on_another_shell_edits_the_hosted_session(self):
        with live_shell({"role": "host"}) as host:
            invite = host.wait_for(lambda r: "code" in r or "failed" in r, timeout=120)
            self.assertNotIn("failed", invite)
            self.assertTrue(invite["running"])
            url = "ws://127.0.0.1:%d/live" % invite["port"]
            with live_shell({"role": "join", "url": url, "code": invite["code"]}) as joiner:
                self.assertEqual(host.wait_for(lambda r: "joined" in r)["joined"], "Guest")
                guest_edit_seen_by_both(self, host, joiner)
                # The host window left: the session ends and the joiner's transport closes.
                self.assertEqual(joiner.wait_for(lambda r: "end" in r)["end"], "host-left")
                closed = joiner.wait_for(lambda r: "joinClosed" in r)["joinClosed"]
                self.assertIn(closed["code"], (1005, 1006))
                self.assertEqual([r for _, r in joiner.reports() if "failed" in r], [])


if __name__ == "__main__":
    main()
