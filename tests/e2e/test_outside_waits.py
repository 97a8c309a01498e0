"""Waits on outside parties from a hub page, against peers on 127.0.0.1 that never finish
answering: a provider stand-in that sends its headers and then nothing, and a PLC that
trickles its answer a byte a second. As many calls of each at once as the blocking pool has
threads take only their facility's share of it (the rest are refused as busy at once), so a
granted file and a page resource still answer while they wait; and SIGTERM ends the shell
within seconds, long before any of those peers would have let go."""
import json
import os
import secrets
import signal
import socket
import socketserver
import threading
import time
import unittest

from harness import Shell, Standin, go, main, wait_until

SHARE = 4
PLC_SHARE = 5
# The shell's blocking pool: 16 threads, and 24 for waits on outside parties.
CALLS = 40
# Far below the peers' own ends: 120 s for a provider call, minutes for the PLC's answer.
QUIT_WITHIN = 20


class TricklingPlc(socketserver.ThreadingTCPServer):
    """Answers each Modbus request with the longest frame's head, then one byte a second,
    never quicker than the shell's wait for each read; `heard` counts the requests."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        self.heard = 0
        self.ended = threading.Event()
        super().__init__(("127.0.0.1", 0), self.Handler)

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            plc = self.server
            try:
                while not plc.ended.is_set():
                    request = self.request.recv(12)
                    if len(request) < 12:
                        return
                    plc.heard += 1
                    answer = request[:2] + bytes([0, 0, 0, 254]) + bytes(254)
                    for i in range(len(answer)):
                        if plc.ended.wait(1):
                            return
                        self.request.sendall(answer[i:i + 1])
            except OSError:
                return


class OutsideWaits(unittest.TestCase):
    def test_waits_keep_to_their_share_and_a_quit_does_not_wait_for_them(self):
        key = "sk-e2e-" + secrets.token_hex(12)
        shell = Shell(pages="outside_waits", shell_json={"suite": True}, keyring=True)
        standin = Standin(shell.tmp)
        plc = TricklingPlc()
        threading.Thread(target=plc.serve_forever, daemon=True).start()
        folder = os.path.join(shell.tmp, "drawings")
        os.makedirs(folder)
        with open(os.path.join(folder, "a.txt"), "w") as f:
            f.write("lines")
        shell.grant_folders(folder)
        shell.write_site_file("page.txt", "a page")
        try:
            standin.routes({"POST /v1/chat/completions": [{"status": 200, "stall": True}]})
            shell.write_site_file("config.js", "window.klTestConfig = %s;" % json.dumps(
                {"site": standin.url, "key": key, "plcPort": plc.server_address[1],
                 "file": os.path.join(folder, "a.txt"), "calls": CALLS}))
            with shell:
                shell.wait_for(lambda r: r.get("fired") or r.get("failure"))
                wait_until(lambda: len(standin.requests()) == SHARE, "the provider calls of the share", shell=shell)
                wait_until(lambda: plc.heard == 1, "the first PLC exchange", shell=shell)
                go(shell, "read", True)
                page = shell.wait_for(lambda r: "read" in r or "failure" in r)
                self.assertNotIn("failure", page)
                self.assertEqual((page["read"], page["page"]), ("lines", "a page"))
                # The PLC's share is its client's own bound: one exchange under way, four waiting.
                for facility, share in (("ask", SHARE), ("plc", PLC_SHARE)):
                    self.assertEqual(page[facility], {"busy": CALLS - share, "open": share, "other": []}, facility)
                self.assertEqual(len(standin.requests()), SHARE, "no call past the share reached the provider")

                started = time.monotonic()
                shell.proc.send_signal(signal.SIGTERM)
                shell.wait_for_exit(QUIT_WITHIN)
                self.assertLess(time.monotonic() - started, QUIT_WITHIN)
                with open(shell.data_file("startup.log"), errors="replace") as f:
                    self.assertIn("exit requested", f.read())
        finally:
            plc.ended.set()
            plc.shutdown()
            plc.server_close()
            standin.stop()


if __name__ == "__main__":
    main()
