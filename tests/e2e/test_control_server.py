"""An AI tool reaches the hub page through the local model-context server: the MCP SDK's
own client (npm @modelcontextprotocol/sdk, Streamable HTTP transport) finds the server and
its token in the address file, initializes, lists and calls the hub's tool and ends its
session; a hub without a listener is reported to the client as not listening. The test
and the program run in a network namespace of their own, so the fixed ports are theirs."""
import ctypes
import fcntl
import json
import os
import socket
import struct
import subprocess
import tempfile
import unittest

from harness import Shell, main

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "mcp_client.mjs")


def enter_own_network():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    flags = struct.unpack("16sH14x", fcntl.ioctl(s, 0x8913, struct.pack("16sH14x", b"lo", 0)))[1]
    fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 1))  # IFF_UP
    s.close()


def run_client(connect_file):
    done = subprocess.run(["node", CLIENT, connect_file], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError("the client failed: %s" % done.stderr)
    return json.loads(done.stdout)


class ControlServer(unittest.TestCase):
    def test_the_sdk_client_talks_to_the_hub(self):
        with Shell(pages="control_hub", shell_json={"suite": True}) as shell:
            started = shell.wait_for(lambda r: "started" in r or "failed" in r)
            self.assertEqual(started.get("started", {}).get("url"), "http://127.0.0.1:47615/mcp", started)
            connect = os.path.join(shell.environment()["XDG_DATA_HOME"], "Korvelin Studio", "connect.json")
            with open(connect) as f:
                self.assertEqual(json.load(f)["token"], started["started"]["token"])
            out = run_client(connect)
            self.assertNotIn("error", out, out)
            self.assertEqual(out["tools"], ["echo"])
            self.assertEqual(out["answer"]["content"], [{"type": "text", "text": "hello, hub"}])
            self.assertTrue(out["ended"])
            exchanges = [(e["method"], e["status"]) for e in out["exchanges"]]
            self.assertIn(("GET", 405), exchanges, "the event stream was refused")
            self.assertEqual(exchanges[-1], ("DELETE", 204))
            self.assertEqual(exchanges[0], ("POST", 200))
            seen = [r["seen"] for _, r in shell.reports() if "seen" in r]
            self.assertEqual(seen, ["initialize", "notifications/initialized", "tools/list", "tools/call"])
            sessions = {r["session"] for _, r in shell.reports() if "seen" in r}
            self.assertEqual(sessions, {out["session"]})

    def test_strangers_do_not_keep_the_client_waiting(self):
        # 100 connections without a token, idle (every other one with half a request head),
        # hold no place the client needs: from initialize to the tool's answer it takes less
        # than a second longer than with none (the strangers' head deadline is 5 s).
        with Shell(pages="control_hub", shell_json={"suite": True}) as shell:
            started = shell.wait_for(lambda r: "started" in r or "failed" in r)
            port = started["started"]["port"]
            connect = os.path.join(shell.environment()["XDG_DATA_HOME"], "Korvelin Studio", "connect.json")
            alone = run_client(connect)
            self.assertNotIn("error", alone, alone)
            strangers = []
            try:
                for n in range(100):
                    s = socket.create_connection(("127.0.0.1", port), timeout=60)
                    if n % 2:
                        s.sendall(b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port)
                    strangers.append(s)
                out = run_client(connect)
            finally:
                for s in strangers:
                    s.close()
            self.assertNotIn("error", out, out)
            self.assertEqual(out["answer"]["content"], [{"type": "text", "text": "hello, hub"}])
            print("initialize to the tool's answer: %.0f ms alone, %.0f ms next to 100 strangers" %
                  (alone["elapsedMs"], out["elapsedMs"]))
            self.assertLess(out["elapsedMs"] - alone["elapsedMs"], 1000)

    def test_a_hub_without_a_listener(self):
        with tempfile.TemporaryDirectory() as folder:
            connect = os.path.join(folder, "made", "connect.json")
            with Shell(pages="control_silent", shell_json={"suite": True},
                       env={"KORVELIN_CONNECT_FILE": connect}) as shell:
                shell.wait_for(lambda r: "started" in r)
                out = run_client(connect)
                self.assertIn("error", out, "the client connected to a hub that does not listen")
                # The answer's id is null, which this SDK's schema refuses: its error is a
                # schema error, while the text reached it in the answer's body.
                answer = out["exchanges"][0]
                self.assertEqual((answer["method"], answer["status"]), ("POST", 200))
                self.assertEqual(json.loads(answer["body"]), {
                    "error": {"code": -32603, "message": "Studio's hub is not listening"},
                    "id": None, "jsonrpc": "2.0"})


if __name__ == "__main__":
    enter_own_network()
    main()
