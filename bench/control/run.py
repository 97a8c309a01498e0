#!/usr/bin/env python3
"""Model-context server benchmark: tools/call requests per second from keep-alive clients,
through the server and the relay to a hub page in a real window (Xvfb), next to the same
client and body against a direct loopback HTTP echo (Node's http module), in one run:
one client sequentially, then 8 clients side by side; then both through the relay again
while 100 connections without a token sit idle on the server. Prints the figures; asserts
nothing.

    bench/control/run.py [path/to/korvelin-studio]

Runs in a network namespace of its own (as root), so the server's fixed ports are its own.
The program must come from a build configured with -DKL_TEST_BUILD=ON; a build without
sanitizers gives the figures that matter.
"""
import ctypes
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import Shell  # noqa: E402

SEQUENTIAL_CALLS = 3000
PARALLEL_CLIENTS, PARALLEL_CALLS = 8, 1000
STRANGERS = 100


def enter_own_network():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    flags = struct.unpack("16sH14x", fcntl.ioctl(s, 0x8913, struct.pack("16sH14x", b"lo", 0)))[1]
    fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 1))  # IFF_UP
    s.close()


def rate(url, token, calls, clients):
    done = subprocess.run(["node", os.path.join(HERE, "client.mjs"), url, token, str(calls), str(clients)],
                          capture_output=True, text=True, timeout=600, check=True)
    return json.loads(done.stdout)["callsPerSecond"]


def strangers(url, count):
    """`count` connections without a token that stay idle: every other one has sent half a
    request head, the rest nothing."""
    port = int(url.split(":")[2].split("/")[0])
    held = []
    for n in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        if n % 2:
            s.sendall(b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port)
        held.append(s)
    return held


def main():
    if len(sys.argv) > 1:
        os.environ["KL_PROGRAM"] = os.path.abspath(sys.argv[1])
    os.environ.setdefault("KL_PROGRAM", os.path.join(ROOT, "build-rel", "korvelin-studio"))
    enter_own_network()
    echo = subprocess.Popen(["node", os.path.join(HERE, "echo.mjs")], stdout=subprocess.PIPE, text=True)
    echo_url = "http://127.0.0.1:%s/mcp" % echo.stdout.readline().strip()
    shell = Shell(shell_json={"suite": True})
    with open(os.path.join(HERE, "page", "index.html"), "rb") as f:
        shell.write_site_file("index.html", f.read())
    try:
        with shell:
            started = shell.wait_for(lambda r: "started" in r or "failed" in r)
            if "failed" in started:
                print("the server did not start:", started["failed"])
                return 1
            relay_url, token = started["started"]["url"], started["started"]["token"]
            figures = [
                ("sequential, through the relay", rate(relay_url, token, SEQUENTIAL_CALLS, 1)),
                ("sequential, direct echo", rate(echo_url, token, SEQUENTIAL_CALLS, 1)),
                ("8 clients, through the relay", rate(relay_url, token, PARALLEL_CALLS, PARALLEL_CLIENTS)),
                ("8 clients, direct echo", rate(echo_url, token, PARALLEL_CALLS, PARALLEL_CLIENTS)),
            ]
            held = strangers(relay_url, STRANGERS)
            try:
                figures += [
                    ("sequential, relay, 100 strangers", rate(relay_url, token, SEQUENTIAL_CALLS, 1)),
                    ("8 clients, relay, 100 strangers", rate(relay_url, token, PARALLEL_CALLS, PARALLEL_CLIENTS)),
                ]
            finally:
                for s in held:
                    s.close()
    finally:
        echo.kill()
        echo.wait()
    print("program: %s" % os.environ["KL_PROGRAM"])
    for name, value in figures:
        print("%-32s %8.0f calls/s" % (name + ":", value))
    print("relay / echo, sequential: %.2f" % (figures[0][1] / figures[1][1]))
    print("with / without strangers, sequential: %.2f" % (figures[4][1] / figures[0][1]))
    print("with / without strangers, 8 clients: %.2f" % (figures[5][1] / figures[2][1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
