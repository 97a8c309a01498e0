"""Checks the session state record against Debian's python3-msgpack, an independent codec.

  - a record written by the session reads in msgpack as one map of 15 members in the documented
    order, with binary tickets, invite secrets and ops;
  - the same record written again by msgpack's packer imports and writes the same bytes;
  - records written with other integer and header forms (signed and 64-bit integers, 16- and
    32-bit headers) and with members a later writer might add import as the plain record;
  - records that break the import's rules give its messages.

Usage: state_interop.py PATH_TO_LIVE_STATE_PEER. Exits 77 when python3-msgpack is missing.
"""
import struct
import sys

from peer import Checks, Peer

try:
    import msgpack
except ImportError:
    print("python3-msgpack is not installed: skipped")
    sys.exit(77)

MEMBERS = ["format", "v", "session", "app", "schema", "seq", "next_client", "saved", "locks",
           "clients", "log", "keys", "props", "invites", "people_limit"]


class Pairs(list):
    """A map read as its ordered pairs."""


def unpack(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False, object_pairs_hook=Pairs)


def get(pairs, name):
    return next(v for k, v in pairs if k == name)


def pack_plain(obj):
    """msgpack's own packer, maps in their order."""
    if isinstance(obj, Pairs):
        out = msgpack.Packer().pack_map_header(len(obj))
        for k, v in obj:
            out += pack_plain(k) + pack_plain(v)
        return out
    if isinstance(obj, list):
        out = msgpack.Packer().pack_array_header(len(obj))
        return out + b"".join(pack_plain(x) for x in obj)
    return msgpack.packb(obj, use_bin_type=True)


def pack_wide(obj, turn=[0]):
    """Every integer and header in a wider form than the smallest, taking turns between forms."""
    if isinstance(obj, bool) or obj is None or isinstance(obj, (str, bytes)):
        return msgpack.packb(obj, use_bin_type=True)
    if isinstance(obj, int):
        turn[0] += 1
        if obj >= 0 and turn[0] % 3 == 0:
            return b"\xd3" + struct.pack(">q", obj)  # a signed 64-bit form of an unsigned value
        if obj >= 0 and turn[0] % 3 == 1:
            return b"\xcf" + struct.pack(">Q", obj)
        return b"\xce" + struct.pack(">I", obj) if 0 <= obj < 2**32 else msgpack.packb(obj)
    if isinstance(obj, Pairs):
        out = b"\xdf" + struct.pack(">I", len(obj))
        for k, v in obj:
            out += pack_wide(k) + pack_wide(v)
        return out
    if isinstance(obj, list):
        out = b"\xdc" + struct.pack(">H", len(obj))
        return out + b"".join(pack_wide(x) for x in obj)
    raise TypeError(type(obj))


def with_member(pairs, name, value):
    """A copy with the member replaced, or appended when absent."""
    out = Pairs()
    done = False
    for k, v in pairs:
        if k == name:
            out.append((k, value))
            done = True
        else:
            out.append((k, v))
    if not done:
        out.append((name, value))
    return out


def without(pairs, name):
    return Pairs((k, v) for k, v in pairs if k != name)


def main():
    peer = Peer(sys.argv[1])
    check = Checks()
    record_hex = peer.ask("export")[0]
    record = bytes.fromhex(record_hex)
    state = unpack(record)

    check([k for k, _ in state] == MEMBERS, ("members", [k for k, _ in state]))
    check(get(state, "format") == "korvelin-live-state" and get(state, "v") == 1, "identity")
    check(get(state, "app") == "korvelin" and get(state, "schema") == 1, "app and schema")
    clients = get(state, "clients")
    check([get(c, "c") for c in clients] == [1, 2], ("client ids", clients))
    check([get(c, "role") for c in clients] == ["host", "editor"], "roles")
    check([get(c, "ticket") for c in clients] == [b"\xa1" * 32, b"\xb2" * 32], "tickets are binary")
    check([k for k, _ in clients[0]] == ["c", "name", "device", "role", "prefix", "token", "last_n", "ticket"],
          ("client members", clients[0]))
    log = get(state, "log")
    check([get(e, "q") for e in log] == [1, 2], "log positions")
    check(get(log[0], "ops") == b"\x01\x02" and get(log[0], "label") == "first", "ops kept as sent")
    check([[get(t, "k"), get(t, "m")] for t in get(log[0], "touched")] == [["a", "c"], ["b", "s"]], "touched")
    check(sorted(get(state, "keys")) == [["a", 2, 2, False, 1], ["b", 1, 1, False, 1]], ("keys", get(state, "keys")))
    check(get(state, "props") == [["a\x00w", 2, 2]], ("props", get(state, "props")))
    check(get(state, "locks") == ["z"] and get(get(state, "saved"), "hash") == "h1", "locks and saved")
    invites = get(state, "invites")
    check(len(invites) == 1, ("invites", invites))
    code = get(invites[0], "code")
    secret = get(invites[0], "secret")
    check(isinstance(secret, bytes) and secret.decode() == code.replace("-", "")[2:], ("secret", code, secret))
    check(get(invites[0], "left") == 60000 and get(invites[0], "one_time") is False, ("left", invites[0]))

    # Written again by msgpack: the same bytes, and they read back to the same record.
    plain = pack_plain(state)
    check(plain == record, "msgpack writes the record's bytes")
    answer = peer.ask("import " + plain.hex())[0]
    check(answer == "ok " + record_hex, ("reimport", answer[:200]))

    # Other integer and header forms, and members a later writer might add.
    later = with_member(state, "later", Pairs([("x", [1, 2])]))
    later = with_member(later, "clients",
                        [with_member(c, "picture", b"\x00") for c in get(state, "clients")])
    wide = pack_wide(later)
    check(wide != record, "the wide form differs")
    answer = peer.ask("import " + wide.hex())[0]
    check(answer == "ok " + record_hex, ("wide import", answer[:200]))

    faults = [
        ("v 2", with_member(state, "v", 2), "not a session state"),
        ("format one longer", with_member(state, "format", "korvelin-live-statex"), "not a session state"),
        ("another app", with_member(state, "app", "other"), "another app or schema"),
        ("no schema", without(state, "schema"), "another app or schema"),
        ("client without c", with_member(state, "clients", [Pairs([("name", "n")])]), "client id"),
        ("log without q", with_member(state, "log", [Pairs([("c", 1)])]), "log seq"),
        ("log positions 10, 10, 2 of seq 3",
         with_member(with_member(state, "seq", 3), "log", [Pairs([("q", q)]) for q in (10, 10, 2)]),
         "not a session state"),
        ("a log position past seq", with_member(with_member(state, "seq", 1), "log", get(state, "log")),
         "not a session state"),
        ("key a text", with_member(state, "keys", ["a"]), "key"),
        ("key empty", with_member(state, "keys", [[]]), "key name"),
        ("prop a number", with_member(state, "props", [3]), "prop"),
        ("prop named by a number", with_member(state, "props", [[3, 1, 1]]), "prop key"),
    ]
    for what, bad, message in faults:
        answer = peer.ask("import " + pack_plain(bad).hex())[0]
        check(answer == "error " + message, (what, answer[:200]))
    return check.finish(peer)


if __name__ == "__main__":
    sys.exit(main())
