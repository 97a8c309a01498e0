"""Checks our MessagePack envelope codec against Debian's python3-msgpack, an independent codec.

  - random value trees written by our writer read back by msgpack into the same values;
  - random envelopes written by msgpack's packer read by our decoder and written again by our
    encoder into exactly the same bytes (both use the smallest forms, in the same key order);
  - the positional form and integer keys read into the same envelope as the named form.

Usage: msgpack_oracle.py PATH_TO_LIVE_PEER. Exits 77 when python3-msgpack is missing.
"""
import json
import random
import struct
import sys

from peer import Checks, Peer

try:
    import msgpack
except ImportError:
    print("python3-msgpack is not installed: skipped")
    sys.exit(77)

FIELDS = ["t", "s", "c", "n", "q", "b"]


def describe(obj):
    """The same typed description the peer prints for its own trees."""
    if obj is None or isinstance(obj, bool):
        return obj
    if isinstance(obj, int):
        return {"u": str(obj)} if obj >= 0 else {"i": str(obj)}
    if isinstance(obj, float):
        return {"f": struct.pack(">d", obj).hex()}
    if isinstance(obj, str):
        return {"s": obj}
    if isinstance(obj, bytes):
        return {"b": obj.hex()}
    if isinstance(obj, Pairs):
        return {"m": [[describe(k), describe(v)] for k, v in obj]}
    if isinstance(obj, list):
        return [describe(x) for x in obj]
    if isinstance(obj, (msgpack.ExtType, Ext)):
        return {"e": [obj.code, obj.data.hex()]}
    raise TypeError(type(obj))


class Pairs(list):
    """A map read as its ordered pairs, so repeated and unhashable keys survive."""


class Ext:
    """An extension of any type number; msgpack's own ExtType takes only 0 to 127."""

    def __init__(self, code, data):
        self.code, self.data = code, data


def unpack_pairs(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False, use_list=True,
                           object_pairs_hook=Pairs, ext_hook=Ext)


class NotNative(Exception):
    pass


def to_native(obj):
    """What msgpack's own packer can write back: maps with distinct hashable keys, known
    extension types. Anything else raises NotNative."""
    if isinstance(obj, Pairs):
        out = {}
        for k, v in obj:
            k = to_native(k)
            if isinstance(k, (list, dict)) or k in out:
                raise NotNative()
            out[k] = to_native(v)
        return out
    if isinstance(obj, list):
        return [to_native(x) for x in obj]
    if isinstance(obj, Ext):
        if not 0 <= obj.code <= 127:
            raise NotNative()
        return msgpack.ExtType(obj.code, obj.data)
    return obj


def random_object(rng, depth=0):
    kinds = ["nil", "bool", "uint", "neg", "float", "str", "bin", "ext"]
    if depth < 4:
        kinds += ["list", "map"]
    kind = rng.choice(kinds)
    if kind == "nil":
        return None
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "uint":
        return rng.getrandbits(rng.choice([5, 7, 8, 9, 16, 17, 32, 33, 64]))
    if kind == "neg":
        return -1 - rng.getrandbits(rng.choice([4, 5, 7, 8, 15, 16, 31, 32, 63]))
    if kind == "float":
        return rng.uniform(-1e12, 1e12)
    if kind == "str":
        return "".join(rng.choice(["a", "Z", " ", "é", "€", "😀"]) for _ in range(random_length(rng)))
    if kind == "bin":
        return rng.randbytes(random_length(rng))
    if kind == "ext":
        return msgpack.ExtType(rng.randrange(128), rng.randbytes(rng.choice([1, 2, 3, 4, 8, 16, 17, 300])))
    size = rng.choice([0, 1, 5, 15, 16, 20])
    if kind == "list":
        return [random_object(rng, depth + 1) for _ in range(size)]
    keys = {rng.choice([str(i), i, "k%d" % i, bytes([i])]) for i in range(size)}
    return {k: random_object(rng, depth + 1) for k in keys}


def random_length(rng):
    return rng.choice([0, 1, 31, 32, 255, 256, 65535, 65536]) if rng.random() < 0.2 else rng.randrange(40)


def random_envelope(rng):
    env = {"t": rng.choice(["hello", "edit", "ping", "", "é"])}
    if rng.random() < 0.5:
        env["s"] = "side text"
    if rng.random() < 0.5:
        env["c"] = rng.getrandbits(rng.choice([7, 8, 16, 32]))
    for key in ("n", "q"):
        if rng.random() < 0.5:
            env[key] = rng.getrandbits(rng.choice([7, 8, 16, 32, 64]))
    if rng.random() < 0.8:
        env["b"] = random_object(rng)
    # Our writer leaves defaults out; so does a sender that wants byte-equal answers.
    defaults = {"s": "", "c": 0, "n": 0, "q": 0}
    return {k: v for k, v in env.items()
            if not (k in defaults and v == defaults[k]) and not (k == "b" and v is None)}


def main():
    peer = Peer(sys.argv[1])
    check = Checks()

    # Our writer, msgpack's reader; then msgpack's writer and our reader again.
    back = 0
    for seed in range(40):
        lines = peer.ask("random %d 25" % seed, 25)
        for line in lines:
            data, expected = line.split(" ", 1)
            theirs = unpack_pairs(bytes.fromhex(data))
            check(describe(theirs) == json.loads(expected), "value seed %d: %s" % (seed, line))
            try:
                repacked = msgpack.packb(to_native(theirs), use_bin_type=True)
            except NotNative:
                continue
            back += 1
            answer = peer.ask("describe " + repacked.hex())[0]
            word, rest = answer.split(" ", 1)
            description, end = rest.rsplit(" ", 1)
            check(word == "desc" and json.loads(description) == json.loads(expected)
                  and end == str(len(repacked)), "value back seed %d: %s" % (seed, answer))
    check(back > 200, "too few trees went back (%d)" % back)

    # msgpack's writer, our reader and writer: the same bytes back.
    rng = random.Random(7)
    for i in range(600):
        env = random_envelope(rng)
        packed = msgpack.packb(env, use_bin_type=True)
        answer = peer.ask("decode " + packed.hex())[0]
        check(answer == "ok " + packed.hex(), "envelope %d: %r -> %s" % (i, env, answer[:200]))

    # The positional form and integer keys name the same fields.
    for i in range(100):
        env = random_envelope(rng)
        defaults = {"s": "", "c": 0, "n": 0, "q": 0, "b": None}
        positional = [env.get(k, defaults.get(k)) for k in FIELDS]
        cut = rng.randrange(1, 7)
        while cut < 6 and any(k in env for k in FIELDS[cut:]):
            cut += 1
        by_position = {FIELDS.index(k): v for k, v in env.items()}
        want = "ok " + msgpack.packb(env, use_bin_type=True).hex()
        for form in (positional[:cut], by_position):
            answer = peer.ask("decode " + msgpack.packb(form, use_bin_type=True).hex())[0]
            check(answer == want, "form %d %r -> %s" % (i, form, answer[:200]))

    # Faults msgpack can write.
    faults = [
        ({"s": "x"}, "err bad frame: missing field `t`"),
        ([], "err bad frame: invalid length 0, expected struct Envelope with 6 elements"),
        (["a", "", 0, 0, 0, None, 1], "err bad frame: array had incorrect length, expected 6"),
        ({"t": "x", "c": -1}, None),
        ({"t": "x", "c": 2**32}, None),
        ({"t": None}, None),
        ({"t": "x", True: 1}, None),
        ({"t": "x", 1.5: 1}, None),
        ("ping", None),
    ]
    for obj, want in faults:
        answer = peer.ask("decode " + msgpack.packb(obj, use_bin_type=True).hex())[0]
        ok = answer == want if want else answer.startswith("err bad frame: ")
        check(ok, "fault %r -> %s" % (obj, answer))

    sys.exit(check.finish(peer))


if __name__ == "__main__":
    main()
