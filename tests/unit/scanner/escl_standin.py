#!/usr/bin/python3
"""Stands in for an eSCL scanner on host:port: writes each request as one JSON line to the
log and answers by the path: ScannerCapabilities 200 with XML, a POST to ScanJobs 201 with
a Location, "Busy" 503, anything else 404. Prints "ready" once listening."""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_path, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {"line": self.requestline, "headers": [[k, v] for k, v in self.headers.items()],
                  "body": body.decode("latin-1")}
        with lock, open(log_path, "a") as f:
            f.write(json.dumps(record) + "\n")
        if self.path.endswith("/ScannerCapabilities"):
            self.reply(200, b"<scan:ScannerCapabilities/>", [("Content-Type", "text/xml")])
        elif self.path.endswith("/ScanJobs") and self.command == "POST":
            self.reply(201, b"", [("Location", "http://%s:%d/eSCL/ScanJobs/7" % (host, port))])
        elif self.path.endswith("/Busy"):
            self.reply(503, b"busy", [("Content-Type", "text/plain")])
        else:
            self.reply(404, b"", [])

    def reply(self, status, body, headers):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_DELETE = handle_one


server = ThreadingHTTPServer((host, port), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
