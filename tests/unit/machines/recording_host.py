#!/usr/bin/env python3
"""Stands in for printer hosts and MTConnect agents: listens on every address given as
host:port (IPv6 in brackets), writes each request as one JSON line to the log, and
answers by the path: "echo" 200 with the request's headers and body as its body and its
Accept as the content type, "zeros" 200 with as many zero bytes as the query's n=, "missing"
404, "moved" 302, "big" 8 MiB and one byte, "bare" without a content type, anything else 200
with a small XML body. An echo or zeros path whose query holds coded=<codings> codes the
body in those, first named first, whatever the request accepts (see `coded`); with
via=transfer they go in Transfer-Encoding, before chunked, instead of Content-Encoding.
Prints "ready" once listening."""
import gzip
import json
import socket
import sys
import threading
import zlib
from urllib.parse import parse_qs, urlsplit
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
        query = parse_qs(urlsplit(path).query)
        if "echo" in path or "zeros" in path:
            # What a careless host does: hands back whatever it was sent, keys included.
            echoed = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            plain = echoed.encode("latin-1") + body
            if "zeros" in path:
                plain = b"\0" * int(query["n"][0])
            content_type = self.headers.get("Accept") or "text/plain"
            codings = query.get("coded", [""])[0]
            if not codings:
                self.reply(200, plain, content_type)
            elif query.get("via") == ["transfer"]:
                names, coded_body = coded(plain, codings)
                self.reply_chunked(coded_body, content_type, names + ", chunked")
            else:
                names, coded_body = coded(plain, codings)
                self.reply(200, coded_body, content_type, [("Content-Encoding", names)])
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

    def reply_chunked(self, body, content_type, transfer):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Transfer-Encoding", transfer)
        self.end_headers()
        for at in range(0, len(body), 1000):
            piece = body[at:at + 1000]
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        self.wfile.write(b"0\r\n\r\n")

    do_GET = do_POST = do_PUT = handle_one


def coded(plain, codings):
    """The body in each coding of the comma-separated list, the first applied first, and
    the header value that names them: gzip, x-gzip, deflate (zlib-wrapped), raw-deflate
    (named deflate), two-members (named gzip: the body in two gzip members), cut-gzip
    (named gzip: its last 4 bytes missing), br (named br; left as it was)."""
    names = []
    for coding in codings.split(","):
        if coding in ("gzip", "x-gzip"):
            plain = gzip.compress(plain)
        elif coding == "deflate":
            plain = zlib.compress(plain)
        elif coding == "raw-deflate":
            squeezer = zlib.compressobj(wbits=-15)
            plain = squeezer.compress(plain) + squeezer.flush()
        elif coding == "two-members":
            half = len(plain) // 2
            plain = gzip.compress(plain[:half]) + gzip.compress(plain[half:])
        elif coding == "cut-gzip":
            plain = gzip.compress(plain)[:-4]
        names.append({"raw-deflate": "deflate", "two-members": "gzip", "cut-gzip": "gzip"}.get(coding, coding))
    return ", ".join(names), plain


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
