"""Pairs our SPAKE2 with Debian's python3-spake2 in both directions, the way a joining page would.

The labels below are written out again from docs/live-protocol.md rather than taken from our
code, so the check also covers what a page author reads. The first sealed frame of each
direction is exchanged too, with python3-cryptography's ChaCha20-Poly1305.

Usage: spake2_interop.py PATH_TO_LIVE_PEER      run the checks (exit 77 without python3-spake2;
                                               a failure without python3-cryptography)
       spake2_interop.py --record              print the recorded exchange the unit tests replay
"""
import hashlib
import hmac
import random
import sys

from peer import Checks, Peer

try:
    import spake2
    from spake2.parameters.ed25519 import ParamsEd25519
    from spake2.ed25519_basic import scalar_to_bytes
except ImportError:
    print("python3-spake2 is not installed: skipped")
    sys.exit(77)

try:
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
except ImportError:
    ChaCha20Poly1305 = None

PROTOCOL = b"korvelin-live/1"
JOINER_MARKER = b"|joiner|"
HOST_MARKER = b"|host|"
FRAMES_J2H = b"frames J>H"
FRAMES_H2J = b"frames H>J"
RESUME = b"resume"
ASSERTION = b"assertion"
TICKET = b"ticket"
CONFIRM_JOINER = b"confirm joiner"
CONFIRM_HOST = b"confirm host"


def derive(material, label):
    prk = hmac.new(PROTOCOL, material, hashlib.sha256).digest()
    return hmac.new(prk, label + b"\x01", hashlib.sha256).digest()


def identities(context):
    return PROTOCOL + JOINER_MARKER + context, PROTOCOL + HOST_MARKER + context


def confirmations(shared, joiner_msg, host_msg):
    j = hmac.new(derive(shared, CONFIRM_JOINER), b"joiner" + joiner_msg + host_msg, hashlib.sha256).digest()
    h = hmac.new(derive(shared, CONFIRM_HOST), b"host" + joiner_msg + host_msg, hashlib.sha256).digest()
    return j, h


def pairing_values(shared):
    import base64
    resume = derive(shared, RESUME)
    aud = base64.urlsafe_b64encode(derive(resume, ASSERTION)).rstrip(b"=").decode()
    return [derive(shared, FRAMES_J2H).hex(), derive(shared, FRAMES_H2J).hex(), resume.hex(), aud,
            derive(resume, TICKET).hex()]


def record():
    pw = b"7Q2XK"
    id_a, id_b = identities(b"lan:7Q")
    entropy_a, entropy_b = bytes(range(64)), bytes(range(64, 128))
    a = spake2.SPAKE2_A(pw, idA=id_a, idB=id_b, entropy_f=lambda n: entropy_a[:n])
    b = spake2.SPAKE2_B(pw, idA=id_a, idB=id_b, entropy_f=lambda n: entropy_b[:n])
    msg_a, msg_b = a.start(), b.start()
    key = a.finish(msg_b)
    assert key == b.finish(msg_a)
    j, h = confirmations(key, msg_a, msg_b)
    print("password", pw.hex())
    print("id_a", id_a.hex())
    print("id_b", id_b.hex())
    print("entropy_a", entropy_a.hex())
    print("entropy_b", entropy_b.hex())
    print("message_a", msg_a.hex())
    print("message_b", msg_b.hex())
    print("key", key.hex())
    print("confirm_joiner", j.hex())
    print("confirm_host", h.hex())
    for name, value in zip(["frames_j2h", "frames_h2j", "resume", "aud", "ticket"], pairing_values(key)):
        print(name, value)


def main():
    # The sealed-frame checks are half of what this test guards; without their library it fails
    # rather than pass on the rest (scripts/deps/live.txt installs it).
    if ChaCha20Poly1305 is None:
        print("FAIL: python3-cryptography is not installed: the sealed frames cannot be checked")
        sys.exit(1)
    peer = Peer(sys.argv[1])
    check = Checks()

    def ask(line):
        return peer.ask(line)[0].split()

    params = ParamsEd25519
    check(ask("params") == ["params", params.M.to_bytes().hex(), params.N.to_bytes().hex()], "M and N")
    rng = random.Random(2)
    for pw in [b"", b"password", rng.randbytes(5), rng.randbytes(32), rng.randbytes(100)]:
        want = scalar_to_bytes(params.group.password_to_scalar(pw)).hex()
        check(ask("pwscalar " + pw.hex()) == ["scalar", want], "password scalar of %r" % pw)

    for i in range(6):
        pw = rng.choice([b"7Q2XK", rng.randbytes(16), rng.randbytes(32)])
        context = rng.choice([b"lan:7Q", b"relay:" + rng.randbytes(10).hex().encode(), b"rejoin:0123456789abcdef"])
        id_a, id_b = identities(context)
        check(ask("identities " + context.hex()) == ["ids", id_a.hex(), id_b.hex()], "identities")

        # Our joiner (A) with their host (B), then their joiner with our host.
        for ours in ("A", "B"):
            theirs_cls = spake2.SPAKE2_B if ours == "A" else spake2.SPAKE2_A
            theirs = theirs_cls(pw, idA=id_a, idB=id_b)
            their_msg = theirs.start()
            reply = ask("spake %s %s %s %s" % (ours, pw.hex(), id_a.hex(), id_b.hex()))
            check(reply[0] == "msg" and len(bytes.fromhex(reply[1])) == 33, "start %s: %s" % (ours, reply))
            our_msg = bytes.fromhex(reply[1])
            their_key = theirs.finish(our_msg)
            answer = ask("finish " + their_msg.hex())
            check(answer == ["key", their_key.hex()], "shared key, ours %s: %s" % (ours, answer))

            joiner_msg, host_msg = (our_msg, their_msg) if ours == "A" else (their_msg, our_msg)
            j, h = confirmations(their_key, joiner_msg, host_msg)
            derived = ask("derive %s %s %s" % (their_key.hex(), joiner_msg.hex(), host_msg.hex()))
            check(derived == ["derived", j.hex(), h.hex()] + pairing_values(their_key), "derived values")

            j2h, h2j = derive(their_key, FRAMES_J2H), derive(their_key, FRAMES_H2J)
            header = bytes([1, 0, 0]) + bytes(8)
            sealed = header + ChaCha20Poly1305(j2h).encrypt(b"J" + bytes(11), b"\x81\xa1t\xa4ping", header)
            answer = ask("host-open %s %s" % (their_key.hex(), sealed.hex()))
            check(answer == ["plain", b"\x81\xa1t\xa4ping".hex()], "joiner frame opened by us: %s" % answer)
            frame = bytes.fromhex(ask("host-seal %s %s" % (their_key.hex(), "81a174a4706f6e67"))[1])
            plain = ChaCha20Poly1305(h2j).decrypt(b"H" + bytes(11), frame[11:], frame[:11])
            check(frame[:11] == header and plain == bytes.fromhex("81a174a4706f6e67"), "host frame opened by them")

        # A wrong password pairs into different keys, which the confirmation then catches.
        theirs = spake2.SPAKE2_B(pw + b"x", idA=id_a, idB=id_b)
        their_msg = theirs.start()
        reply = ask("spake A %s %s %s" % (pw.hex(), id_a.hex(), id_b.hex()))
        their_key = theirs.finish(bytes.fromhex(reply[1]))
        answer = ask("finish " + their_msg.hex())
        check(answer[0] == "key" and answer[1] != their_key.hex(), "wrong password must not agree")

        # A message from our own side is refused.
        same_side = spake2.SPAKE2_A(pw, idA=id_a, idB=id_b).start()
        ask("spake A %s %s %s" % (pw.hex(), id_a.hex(), id_b.hex()))
        check(ask("finish " + same_side.hex())[0] == "err", "same side refused")

    sys.exit(check.finish(peer))


if __name__ == "__main__":
    if sys.argv[1:] == ["--record"]:
        record()
    else:
        main()
