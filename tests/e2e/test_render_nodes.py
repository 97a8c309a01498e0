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
import subprocess
import threading
import time
import unittest

from harness import LinkedNamespaces, Shell, main, wait_until
from proc_watch import Sampler, descendants, status_kib

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 1024 * 1024

TAG = "a7"
PEER_TEXT = "Grüße from the laptop ✓"
NODE_TEXT = "the node says: ready, 渲染"
# Sizes that are no multiple of any buffer's size, so a cut or padded message shows.
rng = random.Random(7)
FROM_PEER = rng.randbytes(96 * 1024 + 13)
FROM_NODE = rng.randbytes(150 * 1024 + 7)


def render_shell(role, netns, env=None):
    # The devices pages' hub opens one korvelin app window; this test's page takes its place.
    files = {"role.json": json.dumps(dict(role, tag=TAG, peerText=PEER_TEXT, nodeText=NODE_TEXT)),
             "from-peer.bin": FROM_PEER, "from-node.bin": FROM_NODE}
    return Shell(pages=["devices", "steps", "render_nodes"], shell_json={"suite": True}, files=files, netns=netns,
                 env=env)


def resident(pid):
    return status_kib(pid, "VmRSS") * 1024


def web_resident(shell_pid):
    """The web processes' memory together (the hub's and the app window's)."""
    total = 0
    for pid, name in descendants(shell_pid):
        if name.startswith("WebKitWebProc"):
            try:
                total += resident(pid)
            except (OSError, KeyError):
                pass  # ended meanwhile
    return total


class Flood:
    """render_flood.mjs in a network namespace: the count of messages it got out so far."""

    def __init__(self, netns, url, count, size):
        self.proc = subprocess.Popen(["nsenter", "--net=" + netns, "--", "node", os.path.join(HERE, "render_flood.mjs"),
                                      url, str(count), str(size)], stdout=subprocess.PIPE, text=True)
        self.sent, self.done, self.last = 0, False, time.monotonic()
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())
            if line.startswith("sent "):
                self.sent, self.last = int(line.split()[1]), time.monotonic()
            self.done = self.done or line.startswith("done")

    def held_or_done(self, quiet):
        return self.done or (self.sent > 0 and time.monotonic() - self.last > quiet)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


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

    def test_a_page_that_does_not_read_holds_its_peer_back(self):
        # 300 messages of 1 MiB to a node whose page sets no onmessage: the bridge and the shell
        # each keep 16 MiB of them, TCP holds the peer back, and neither process grows by 64 MiB;
        # once the page reads, every message arrives, whole and in order.
        count, bound = 300, 64 * MiB
        role = {"role": "holder", "count": count, "size": MiB}
        # Freed memory goes back at once rather than waiting in the sanitizer's quarantine.
        env = {"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=16"}
        with LinkedNamespaces(("10.77.0.1/24", "10.77.0.2/24")) as link, \
                render_shell(role, link.paths[0], env) as node:
            advertised = node.wait_for(lambda r: "advertised" in r or "failed" in r, timeout=120)
            port = advertised.get("advertised", {}).get("port")
            self.assertIsInstance(port, int, advertised)
            shell_pid = node.proc.pid
            quiet = {"shell": resident(shell_pid), "web processes": web_resident(shell_pid)}
            flood = Flood(link.paths[0], "ws://%s:%d/render" % (link.address(0), port), count, MiB)
            try:
                with Sampler(shell_pid, resident) as shell_peak, Sampler(shell_pid, web_resident) as web_peak:
                    node.wait_for(lambda r: "accepted" in r or "failed" in r)
                    wait_until(lambda: flood.held_or_done(3), "the peer to be held back or done", 240)
                    time.sleep(1)
                for name, sampler in (("shell", shell_peak), ("web processes", web_peak)):
                    growth = sampler.largest - quiet[name]
                    print("%s: quiet %d MiB, grew %d MiB while %d messages went out" %
                          (name, quiet[name] // MiB, growth // MiB, flood.sent))
                    self.assertLess(growth, bound, name)
                self.assertLess(flood.sent, count, "the peer was never held back: %s" % flood.lines[-3:])
                go(node, "read", {})
                read = node.wait_for(lambda r: "read" in r or "failed" in r, timeout=240)
                self.assertEqual(read.get("read"), {"count": count, "wrong": -1})
                wait_until(lambda: flood.done, "the peer's last message to go out", 30)
            finally:
                flood.stop()


if __name__ == "__main__":
    main()
