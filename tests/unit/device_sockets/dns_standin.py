#!/usr/bin/python3
"""A DNS server standing in for a slow one: the name says how it is answered.

  silent-*.<zone>       never answered
  late<ms>-*.<zone>     answered after <ms> milliseconds: A 127.0.0.1, no AAAA
  anything else         NXDOMAIN at once

Usage: dns_standin.py <address>; prints "ready" once it listens on port 53, and one line per
question it heard ("A silent-1.plant.test").
"""
import socket
import struct
import sys
import threading


def question(packet):
    labels, at = [], 12
    while packet[at]:
        n = packet[at]
        labels.append(packet[at + 1:at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    qtype, _ = struct.unpack("!HH", packet[at + 1:at + 5])
    return ".".join(labels), qtype, packet[12:at + 5]


def answer(packet, qname, qtype, asked, rcode):
    (ident,) = struct.unpack("!H", packet[:2])
    records = b""
    if rcode == 0 and qtype == 1:
        records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + bytes([127, 0, 0, 1])
    head = struct.pack("!HHHHHH", ident, 0x8180 | rcode, 1, 1 if records else 0, 0, 0)
    return head + asked + records


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[1], 53))
    print("ready", flush=True)
    while True:
        packet, peer = s.recvfrom(4096)
        try:
            qname, qtype, asked = question(packet)
        except (IndexError, struct.error):
            continue
        print({1: "A", 28: "AAAA"}.get(qtype, str(qtype)), qname, flush=True)
        first = qname.split(".")[0]
        if first.startswith("silent-"):
            continue
        if first.startswith("late") and "-" in first:
            delay = int(first[4:first.index("-")]) / 1000
            reply = answer(packet, qname, qtype, asked, 0)
            threading.Timer(delay, s.sendto, (reply, peer)).start()
            continue
        s.sendto(answer(packet, qname, qtype, asked, 3), peer)


main()
