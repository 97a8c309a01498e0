"""Network scanners from a suite hub page, for real: the program runs in a network
namespace of the test's own, with multicast on its loopback device and 192.168.77.1 on it.
Debian's python3-zeroconf announces an eSCL stand-in there; the page browses, finds it, and
reaches it through the shell."""
import json
import os
import subprocess
import sys
import time
import unittest

from harness import Shell, main, need_tools

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
STANDIN = os.path.join(SOURCE, "tests", "unit", "scanner", "escl_standin.py")
PEER = os.path.join(SOURCE, "tests", "unit", "platform", "mdns_peer.py")
UUID = "4509a320-00a0-008f-00b6-002507510eca"


def in_own_namespace():
    """Runs this file again in a new network namespace (once); true inside it."""
    if os.environ.get("KL_SCANNER_NETNS") == "1":
        return True
    env = dict(os.environ, KL_SCANNER_NETNS="1")
    done = subprocess.run(["unshare", "--net", "--", sys.executable] + sys.argv, env=env)
    sys.exit(done.returncode)


def started(command, out_path):
    out = open(out_path, "w")
    proc = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(out_path) as f:
            if "ready" in f.read():
                return proc
        time.sleep(0.05)
    proc.kill()
    raise AssertionError("%s did not start: %s" % (command[1], open(out_path).read()))


class Scanners(unittest.TestCase):
    def test_hub_page_finds_and_reaches_a_scanner(self):
        need_tools("ip")
        subprocess.run("ip link set lo up && ip link set lo multicast on && ip addr add 192.168.77.1/24 dev lo",
                       shell=True, check=True)
        with Shell(pages="scanners", shell_json={"suite": True}) as shell:
            log = os.path.join(shell.tmp, "requests.jsonl")
            standin = started(["/usr/bin/python3", STANDIN, log, "192.168.77.1", "8080"],
                              os.path.join(shell.tmp, "standin.txt"))
            services = [{"type": "_uscan._tcp.local.", "name": "Office._uscan._tcp.local.", "server": "office.local.",
                         "addresses": ["192.168.77.1"], "port": 8080,
                         "properties": {"uuid": UUID, "ty": "Office Scanner", "rs": "eSCL", "is": "platen"}}]
            peer = started(["/usr/bin/python3", PEER, "announce", "127.0.0.1", json.dumps(services)],
                           os.path.join(shell.tmp, "peer.txt"))
            try:
                report = shell.wait_for(lambda r: r.get("done"), timeout=120)
            finally:
                for p in (peer, standin):
                    p.terminate()
                    p.wait()
            self.assertEqual(report.get("office"), {
                "id": UUID, "name": "Office Scanner", "host": "192.168.77.1", "port": 8080, "rs": "eSCL",
                "sources": "platen", "colors": "", "formats": ""}, report)
            self.assertEqual(report["caps"], {"status": 200, "headers": {"content-type": "text/xml", "location": ""},
                                              "body": "<scan:ScannerCapabilities/>"})
            self.assertEqual(report["job"], {"status": 201, "headers": {
                "content-type": "", "location": "http://192.168.77.1:8080/eSCL/ScanJobs/7"}})
            self.assertEqual(report["refused"], "not_allowed: path")
            with open(log) as f:
                lines = [json.loads(line)["line"] for line in f]
            self.assertEqual(lines, ["GET /eSCL/ScannerCapabilities HTTP/1.1", "POST /eSCL/ScanJobs HTTP/1.1"])


if __name__ == "__main__":
    if in_own_namespace():
        main()
