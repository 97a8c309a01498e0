#!/usr/bin/env python3
"""Stands in for printer hosts and MTConnect agents: listens on every address given as
host:port (IPv6 in brackets), writes each request as one JSON line to the log, and
answers by the path: "echo" 200 with the request's headers and body as its body and its
Accept as the content type, "missing" 404, "moved" 302, "big" 8 MiB and one byte, "bare" without
a content type, anything else 200 with a small XML body. Prints "ready" once listening."""
import json
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_path = sys.argv[1]
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "to": "%s:%d" % (self.server.server_address[0], self.server.server_address[1]),
            "line": self.requestline,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
        }
        with lock, open(log_path, "a") as f:
            f.write(json.dumps(record) + "\n")
        path = self.path
        if "echo" in path:
            # What a careless host does: hands back whatever it was sent, keys included.
            echoed = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            self.reply(200, echoed.encode("latin-1") + body, self.headers.get("Accept") or "text/plain")
        elif "missing" in path:
            self.reply(404, b"no such thing", "text/plain")
        elif "moved" in path:
            self.reply(302, b"", "text/plain", [("Location", "http://203.0.113.7/elsewhere")])
        elif "big" in path:
            self.reply(200, b"x" * (8 * 1024 * 1024 + 1), "application/octet-stream")
        elif "bare" in path:
            self.reply(200, b"bare", None)
        else:
            self.reply(200, ("<seen>%s</seen>" % self.command).encode(), "text/xml; charset=utf-8")

    def reply(self, status, body, content_type, extra=()):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = handle_one


class Server6(ThreadingHTTPServer):
    address_family = socket.AF_INET6


servers = []
for address in sys.argv[2:]:
    host, port = address.rsplit(":", 1)
    cls = Server6 if host.startswith("[") else ThreadingHTTPServer
    s = cls((host.strip("[]"), int(port)), Handler)
    s.daemon_threads = True
    servers.append(s)
    threading.Thread(target=s.serve_forever, daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
