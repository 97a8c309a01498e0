"""The LAN gates from a hub page, with the program in a network namespace of the test's
own (192.168.77.1 on its loopback device, a recording stand-in for an MTConnect agent and
a printer host listening there) and a real keyring on a private bus: hostFetch reads the
agent, machines.request carries a stored key that only the printer sees (found out of band
in the keyring, nowhere in what the run left behind). Outside suite mode every gate answers
"off: not the suite" and nothing reaches the network."""
import json
import os
import secrets
import subprocess
import sys
import unittest

from harness import HERE, HarnessError, Shell, in_own_network_namespace, main

RECORDER = os.path.join(HERE, "..", "unit", "machines", "recording_host.py")
AGENT = "http://192.168.77.1:5000"
PRINTER = "http://192.168.77.1:8080"
XML = {"content-type": "text/xml; charset=utf-8"}
OFF = {"refused": "off: not the suite"}


class Recorder:
    """recording_host.py on the namespace's address: every request it saw, as the host
    received it (request line, headers in order, body)."""

    def __init__(self, folder):
        self.log = os.path.join(folder, "requests.jsonl")
        self.proc = subprocess.Popen([sys.executable, RECORDER, self.log, "192.168.77.1:5000", "192.168.77.1:8080"],
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.stop()
            raise HarnessError("the recording stand-in did not start")

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class LanGates(unittest.TestCase):
    def run_page(self, suite, key, keyring):
        shell = Shell(pages="lan_gates", shell_json={"suite": suite}, keyring=keyring)
        shell.write_site_file("config.js", "window.klTestConfig = %s;" % json.dumps(
            {"agent": AGENT, "printer": PRINTER, "key": key}))
        return shell

    def test_suite_hub_fetches_and_sends_with_a_stored_key(self):
        key = "mk-e2e-" + secrets.token_hex(12)
        shell = self.run_page(True, key, keyring=True)
        recorder = Recorder(shell.tmp)
        try:
            with shell:
                page = shell.wait_for(lambda r: r.get("done"))
                self.assertEqual(page["studioBridge"], "object")
                self.assertEqual(page["fetch"], {"answered": {"ok": True, "status": 200, "text": "<seen>GET</seen>"}})
                self.assertEqual(page["missing"], {"answered": {"ok": False, "status": 404, "text": "no such thing"}})
                self.assertEqual(page["loopback"],
                                 {"refused": "not_allowed: that is not an address on your local network"})
                self.assertEqual((page["keySet"], page["keyHas"]), ({"answered": None}, {"answered": True}))
                self.assertEqual(page["request"],
                                 {"answered": {"status": 200, "headers": XML, "body": "<seen>POST</seen>"}})

                ua = ["User-Agent", "Korvelin-desktop/0.11.0"]
                accept = ["Accept", "application/xml, text/xml"]
                seen = [(r["to"], r["line"], r["headers"], r["body"]) for r in recorder.requests()]
                self.assertEqual(seen, [
                    ("192.168.77.1:5000", "GET /Mill-3/current?at=1 HTTP/1.1",
                     [["Host", "192.168.77.1:5000"], ua, accept], ""),
                    ("192.168.77.1:5000", "GET /missing/current HTTP/1.1",
                     [["Host", "192.168.77.1:5000"], ua, accept], ""),
                    ("192.168.77.1:8080", "POST /api/files/local HTTP/1.1",
                     # No Accept of the HTTP library's own: the page gave none.
                     [["Host", "192.168.77.1:8080"], ua, ["Content-Type", "text/plain"],
                      ["X-Api-Key", key], ["Accept-Encoding", "identity"], ["Content-Length", "4"]], "G28\n"),
                ])
                self.assertEqual(shell.keyring.lookup("Korvelin Studio machines", "printer-1"), key)
                self.assertNotIn(key, shell.traces())
        finally:
            recorder.stop()

    def test_outside_the_suite_every_gate_is_off(self):
        shell = self.run_page(False, "mk-e2e-" + secrets.token_hex(12), keyring=False)
        recorder = Recorder(shell.tmp)
        try:
            with shell:
                page = shell.wait_for(lambda r: r.get("done"))
                self.assertEqual(page["studioBridge"], "undefined")
                for gate in ("keySet", "keyHas", "keyForget", "request", "hostFetchCommand"):
                    self.assertEqual(page[gate], OFF, gate)
                self.assertEqual(recorder.requests(), [])
        finally:
            recorder.stop()


if __name__ == "__main__":
    if in_own_network_namespace("192.168.77.1/32"):
        main()
