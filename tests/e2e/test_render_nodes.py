"""Two shells as two computers on one network (network namespaces joined by a veth pair,
10.77.0.1 and 10.77.0.2). An app window of the first offers the computer as render node "a7";
an app window of the second watches the node list, sees A7 at the first computer's own
address on the link (not loopback) and the node's port, and connects. A text and a binary
message go each way, checked byte for byte on the receiving side (the node reads through the
transport it accepted); the connecting side closes the link and both sides' close handlers
run. The node then takes its announcement back, and a browse no longer lists it."""
import ipaddress
import json
import os
import random
import unittest

from harness import LinkedNamespaces, Shell, main

TAG = "a7"
PEER_TEXT = "Grüße from the laptop ✓"
NODE_TEXT = "the node says: ready, 渲染"
# Sizes that are no multiple of any buffer's size, so a cut or padded message shows.
rng = random.Random(7)
FROM_PEER = rng.randbytes(96 * 1024 + 13)
FROM_NODE = rng.randbytes(150 * 1024 + 7)


def render_shell(role, netns):
    # The devices pages' hub opens one korvelin app window; this test's page takes its place.
    files = {"role.json": json.dumps(dict(role, tag=TAG, peerText=PEER_TEXT, nodeText=NODE_TEXT)),
             "from-peer.bin": FROM_PEER, "from-node.bin": FROM_NODE}
    return Shell(pages=["devices", "steps", "render_nodes"], shell_json={"suite": True}, files=files, netns=netns)


def go(shell, step, value):
    # What a page waits for: written whole, then put in place, so it never reads half of it.
    path = shell.write_site_file("go-%s.json.tmp" % step, json.dumps(value))
    os.replace(path, path[:-len(".tmp")])


def got(text, binary):
    return {"count": 2, "text": text, "binaryLength": len(binary), "firstDifference": -1, "isUint8Array": True}


class RenderNodes(unittest.TestCase):
    def test_a_peer_finds_the_node_on_the_link_exchanges_messages_and_closes(self):
        with LinkedNamespaces(("10.77.0.1/24", "10.77.0.2/24")) as link, \
                render_shell({"role": "node"}, link.paths[0]) as node:
            advertised = node.wait_for(lambda r: "advertised" in r or "failed" in r, timeout=120)
            self.assertNotIn("failed", advertised)
            port = advertised["advertised"]["port"]
            self.assertGreater(port, 0, advertised)
            with render_shell({"role": "peer"}, link.paths[1]) as peer:
                found = peer.wait_for(lambda r: "found" in r or "failed" in r, timeout=120)
                self.assertEqual(found.get("found"), [{"tag": "A7", "name": "A7", "host": link.address(0), "port": port}],
                                 "the watched node list should hold only the first computer's node, at its link "
                                 "address and port: %s" % found)
                self.assertFalse(ipaddress.ip_address(found["found"][0]["host"]).is_loopback)
                self.assertIn("connected", peer.wait_for(lambda r: "connected" in r or "failed" in r),
                              "the peer should connect to the node it found")
                self.assertIn("accepted", node.wait_for(lambda r: "accepted" in r or "failed" in r),
                              "the node should accept the peer's transport")
                node_got = node.wait_for(lambda r: "nodeGot" in r or "failed" in r)
                self.assertEqual(node_got.get("nodeGot"), got(PEER_TEXT, FROM_PEER),
                                 "the node should receive the peer's text and binary message whole")
                peer_got = peer.wait_for(lambda r: "peerGot" in r or "failed" in r)
                self.assertEqual(peer_got.get("peerGot"), got(NODE_TEXT, FROM_NODE),
                                 "the peer should receive the node's text and binary message whole")
                # The peer closes: its own close handler runs, and the node's, both without argument.
                self.assertEqual(peer.wait_for(lambda r: "peerClosed" in r or "failed" in r).get("peerClosed"),
                                 {"args": 0}, "the closing side's onclose should fire")
                self.assertEqual(node.wait_for(lambda r: "nodeClosed" in r or "failed" in r).get("nodeClosed"),
                                 {"args": 0}, "the node's onclose should fire when the peer closes")
                self.assertIn("unadvertised", node.wait_for(lambda r: "unadvertised" in r or "failed" in r))
                go(peer, "unadvertised", {})
                after = peer.wait_for(lambda r: "foundAfter" in r or "failed" in r)
                self.assertEqual(after.get("foundAfter"), [], "a browse after the node stopped should list nothing")
                for shell in (node, peer):
                    self.assertEqual([r for _, r in shell.reports() if "failed" in r], [])


if __name__ == "__main__":
    main()
