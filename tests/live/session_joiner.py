"""A joining page's side of a live session, written from docs/live-protocol.md alone: pairs with
the host window's invite code (python3-spake2), seals and opens frames (python3-cryptography),
speaks envelopes (python3-msgpack), is approved and welcomed, holds a key, follows a key advance
and still opens and sends frames after it; its deepest edit survives the session's state record
and a session started from it.

Usage: session_joiner.py PATH_TO_LIVE_SESSION_PEER   (exit 77 when a package is missing)
"""
import hashlib
import hmac
import struct
import sys

from peer import Checks, Peer

try:
    import msgpack
    import spake2
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
except ImportError as missing:
    print("missing %s: skipped" % missing.name)
    sys.exit(77)

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
PROTOCOL = b"korvelin-live/1"


def derive(material, label):
    prk = hmac.new(PROTOCOL, material, hashlib.sha256).digest()
    return hmac.new(prk, label + b"\x01", hashlib.sha256).digest()


def parse_code(text):
    chars = []
    for ch in text:
        if ch in " -":
            continue
        ch = ch.upper() if "a" <= ch <= "z" else ch
        ch = {"I": "1", "L": "1", "O": "0"}.get(ch, ch)
        if ch not in ALPHABET:
            return None
        chars.append(ch)
    if len(chars) != 7:
        return None
    return "".join(chars[:2]), "".join(chars[2:]).encode()


class Half:
    """One direction's key: counter and generation as section 3 gives them."""

    def __init__(self, key, direction):
        self.key, self.direction, self.generation, self.counter = key, direction, 0, 0

    def nonce(self, generation, counter):
        return self.direction + bytes([generation, 0, 0]) + struct.pack(">Q", counter)

    def seal(self, kind, plaintext):
        header = bytes([1, kind, self.generation]) + struct.pack(">Q", self.counter)
        sealed = ChaCha20Poly1305(self.key).encrypt(self.nonce(self.generation, self.counter), plaintext, header)
        self.counter += 1
        return header + sealed

    def open(self, frame):
        assert len(frame) >= 27 and frame[0] == 1
        kind, generation = frame[1], frame[2]
        counter = struct.unpack(">Q", frame[3:11])[0]
        assert (generation, counter) == (self.generation, self.counter), "out of order"
        plain = ChaCha20Poly1305(self.key).decrypt(self.nonce(generation, counter), frame[11:], frame[:11])
        self.counter += 1
        if kind == 1:
            self.advance()
        return kind, plain

    def advance(self):
        self.key, self.generation, self.counter = derive(self.key, b"next"), self.generation + 1, 0


def deep_edit(n, levels):
    """An edit whose `ops` are `levels` nested arrays, written by hand: msgpack's own writer stops
    at 511 levels. The envelope is level 1 and its body level 2, so the innermost array sits at
    level 2 + levels."""
    ops = b"\x91" * (levels - 1) + b"\x90"
    pack = msgpack.packb
    body = b"\x83" + pack("label") + pack("deep") + pack("touched") + b"\x90" + pack("ops") + ops
    return b"\x83" + pack("t") + pack("edit") + pack("n") + pack(n) + pack("b") + body, ops


def envelope(kind, body=None, n=0):
    e = {"t": kind}
    if n:
        e["n"] = n
    if body is not None:
        e["b"] = body
    return msgpack.packb(e, use_bin_type=True)


class Joiner:
    def __init__(self, peer):
        self.peer = peer
        self.conn = peer.ask("connect")[0]
        self.send_half = self.recv_half = None
        self.closed = None

    def send(self, kind, body=None, n=0):
        return self.send_frame(envelope(kind, body, n))

    def send_frame(self, data):
        if self.send_half:
            data = self.send_half.seal(0, data)
        return self.peer.ask("send %s %s" % (self.conn, data.hex()))[0] == "ok"

    def receive(self):
        """The envelopes that arrived, every frame opened in order."""
        out = []
        items = self.peer.ask("recv %s" % self.conn)[0].split()
        for at, item in enumerate(items):
            if item == "-":
                continue
            if item.startswith("c:"):
                # A close comes last; its reason may hold blanks.
                self.closed = " ".join([item[2:]] + items[at + 1:])
                break
            frame = bytes.fromhex(item[2:])
            if self.recv_half:
                kind, frame = self.recv_half.open(frame)
                if kind == 1:
                    continue
            out.append(msgpack.unpackb(frame, raw=False))
        return out

    def pair(self, code):
        tag, secret = parse_code(code)
        context = b"lan:" + tag.encode()
        id_joiner = PROTOCOL + b"|joiner|" + context
        id_host = PROTOCOL + b"|host|" + context
        side = spake2.SPAKE2_A(secret, idA=id_joiner, idB=id_host)
        mine = side.start()
        self.send("pake", {"kid": tag, "m": mine})
        answer = self.receive()
        assert answer and answer[0]["t"] == "pake", answer
        theirs = answer[0]["b"]["m"]
        shared = side.finish(theirs)
        confirm = hmac.new(derive(shared, b"confirm joiner"), b"joiner" + mine + theirs, hashlib.sha256).digest()
        expected = hmac.new(derive(shared, b"confirm host"), b"host" + mine + theirs, hashlib.sha256).digest()
        self.send("pake", {"m": confirm})
        answer = self.receive()
        assert answer and answer[0]["b"]["m"] == expected, "the host's confirmation"
        self.send_half = Half(derive(shared, b"frames J>H"), b"J")
        self.recv_half = Half(derive(shared, b"frames H>J"), b"H")

    def hello(self, name):
        return self.send("hello", {"v": 1, "app": "korvelin", "schema": 1, "role": "editor", "name": name,
                                   "device": "python", "hash": ""})


def main():
    peer = Peer(sys.argv[1])
    check = Checks()
    code = peer.ask("invite")[0]
    check(parse_code(code) is not None, "a code: %r" % code)
    check(parse_code(code.lower().replace("-", " ")) == parse_code(code), "typed in lower case with a blank")

    a = Joiner(peer)
    a.pair(code.lower())
    a.hello("Ada")
    check([e["t"] for e in a.receive()] == ["waiting"], "waiting for the host")
    joins = peer.ask("joins")[0].split()
    check(len(joins) == 1, "the host window was asked: %r" % joins)
    peer.ask("approve %s" % joins[0])
    welcome = a.receive()
    check(welcome and welcome[0]["t"] == "welcome", "welcomed: %r" % welcome)
    me = welcome[0]["b"]["c"]
    check(welcome[0]["b"]["role"] == "editor" and len(welcome[0]["b"]["token"]) == 32, "welcome body")

    a.send("hold", {"keys": ["wall-3"]})
    holds = a.receive()
    check(holds and holds[0]["t"] == "holds" and holds[0]["b"]["set"] == {"wall-3": me}, "holds: %r" % holds)
    check(peer.ask("holds")[0].split() == ["wall-3=%d" % me], "the session's holds")

    # A second joiner is removed by the host: every sealed connection gets a key advance.
    b = Joiner(peer)
    b.pair(code)
    b.hello("Bo")
    b.receive()
    peer.ask("approve %s" % peer.ask("joins")[0].split()[0])
    b_id = b.receive()[0]["b"]["c"]
    a.receive()
    # Bo sends 150 edits: 100 go in at once, 50 wait for the tokens of the next half second.
    for n in range(1, 151):
        b.send("edit", {"label": "e%d" % n, "touched": [{"k": "k%d" % n}]}, n)
    b.receive()
    now_in = [e for e in a.receive() if e["t"] == "commit"]
    check(len(now_in) == 100 and all(e["c"] == b_id for e in now_in), "100 of Bo's edits: %d" % len(now_in))
    peer.ask("remove %s" % b_id)
    got = [e["t"] for e in a.receive()]
    check(got == ["peer", "rekey"], "told and rekeyed: %r" % got)
    check(a.recv_half.generation == 1 and a.recv_half.counter == 1, "the host's frames are at the next generation")
    removed = b.receive()
    check(removed and removed[0]["t"] == "removed" and b.closed == "removed", "removed: %r %r" % (removed, b.closed))
    # The 50 that waited went with Bo: the tokens come, nothing of Bo's is committed.
    peer.ask("tick 1500")
    late = [e for e in a.receive() if e["t"] == "commit"]
    check(late == [], "Bo's waiting edits after the removal: %d committed" % len(late))

    # After the advance the joiner moves its own key too, and both directions still open.
    a.send_half.advance()
    a.send("ping", n=77)
    pong = a.receive()
    check(pong == [{"t": "pong", "n": 77}], "pong after the rekey: %r" % pong)
    check(a.closed is None, "still open")

    # The deepest edit the envelope allows (its innermost array at level 1023) is committed, the
    # state record of the session reads back, and the session started from it replays the edit.
    frame, ops = deep_edit(1, 1021)
    a.send_frame(frame)
    # Bo's 100 edits came first: the deep one is the 101st commit.
    deep = "101:" + ops.hex()
    committed = peer.ask("commits")[0].split()
    check(committed[-1:] == [deep], "the deepest edit committed: %r" % [c[:20] for c in committed[-2:]])
    state = peer.ask("export")[0]
    # One level more is no envelope: the connection closes.
    a.send_frame(deep_edit(2, 1022)[0])
    a.receive()
    check(a.closed == "bad frame: depth limit exceeded", "one level deeper: %r" % a.closed)
    check(peer.ask("restart " + state)[0] == "ok", "a session starts from the record")
    replayed = peer.ask("commits")[0].split()
    check(len(replayed) == 101 and replayed[-1] == deep, "the edit replayed: %r" % [c[:20] for c in replayed[-2:]])
    return check.finish(peer)


if __name__ == "__main__":
    sys.exit(main())
