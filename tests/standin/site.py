#!/usr/bin/env python3
"""A stand-in for the website on 127.0.0.1, answering as each test scripts it.

Started as `site.py SCRIPT LOG [--tls] [--host ADDRESS]` (a loopback address other than
127.0.0.1 stands for another host). SCRIPT is a JSON file, read again on every
request: {"routes": {"POST /api/v1/device/token": [answer, ...]}}; a route's answers are
given in turn and its last one repeats. A route matches "METHOD PATH" with the query, or
without it. An answer: {"status": 200, "headers": {...}, "json": value | "body": text |
"size": n (n pattern bytes), "no_length": true (the body ends when the connection
closes), "stall": true (headers, then nothing), "cut": n (the length of "size", then only n
bytes and the connection closed), "trickle": seconds (the "size" bytes one at a time, that
long apart), "silent": seconds (no answer at all: the connection held that long, then
closed)}. Each request is one JSON line in LOG
(method, path, headers with lower-case names, body as text) written before the answer;
an answer of "size" bytes adds a line {"sent": bytes written} when it ends. The first
line on standard output is the port.
"""
import json
import os
import ssl
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCRIPT, LOG = sys.argv[1], sys.argv[2]
TLS = "--tls" in sys.argv[3:]
HOST = sys.argv[sys.argv.index("--host") + 1] if "--host" in sys.argv[3:] else "127.0.0.1"
counts = {}
lock = threading.Lock()
CHUNK = bytes(range(256)) * 4096  # 1 MiB


def log(record):
    with lock, open(LOG, "a") as f:
        f.write(json.dumps(record) + "\n")


def answer_for(method, path):
    try:
        with open(SCRIPT) as f:
            routes = json.load(f).get("routes", {})
    except (OSError, ValueError):
        routes = {}
    for key in (method + " " + path, method + " " + path.split("?")[0]):
        if key in routes and routes[key]:
            with lock:
                n = counts.get(key, 0)
                counts[key] = n + 1
            answers = routes[key]
            return answers[min(n, len(answers) - 1)]
    return {"status": 404, "json": {"message": "no such route in the stand-in"}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        log({
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        })
        a = answer_for(self.command, self.path)
        if a.get("silent"):
            time.sleep(a["silent"])
            self.close_connection = True
            return
        if a.get("delay"):
            time.sleep(a["delay"])
        status = a.get("status", 200)
        headers = dict(a.get("headers", {}))
        if "json" in a:
            payload = json.dumps(a["json"]).encode()
            headers.setdefault("Content-Type", "application/json")
        else:
            payload = a.get("body", "").encode()
        size = a.get("size")
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if a.get("stall"):
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.flush()
            time.sleep(120)
            return
        total = size if size is not None else len(payload)
        if a.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(total))
        self.end_headers()
        if size is None:
            self.wfile.write(payload)
            return
        sent = 0
        if a.get("cut") is not None:
            size = a["cut"]
            self.close_connection = True
        try:
            while sent < size and a.get("trickle"):
                self.wfile.write(CHUNK[sent % len(CHUNK):][:1])
                self.wfile.flush()
                sent += 1
                time.sleep(a["trickle"])
            while sent < size:
                piece = CHUNK[: min(len(CHUNK), size - sent)]
                self.wfile.write(piece)
                sent += len(piece)
        except OSError:
            pass
        log({"sent": sent})

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def self_signed_context():
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import datetime
    import ipaddress

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
            .sign(key, hashes.SHA256()))
    folder = tempfile.mkdtemp()
    cert_path, key_path = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_path, key_path)
    return context


def end_with_parent():
    # A test that dies without stopping its stand-in leaves no server behind.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    threading.Thread(target=end_with_parent, daemon=True).start()
    server = ThreadingHTTPServer((HOST, 0), Handler)
    server.daemon_threads = True
    if TLS:
        server.socket = self_signed_context().wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
