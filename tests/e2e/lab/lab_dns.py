#!/usr/bin/env python3
"""A small authoritative DNS server for the network lab.

    lab_dns.py ADDRESS PORT NAME=ANSWER[,ANSWER...] ...

Answers A and AAAA queries for each NAME with its addresses, in the order given (IPv4 answers to
A, IPv6 answers to AAAA), NOERROR with no answer for a known name's other types, and NXDOMAIN for
every other name. Prints "ready" once listening; runs until killed.
"""
import ipaddress
import socket
import struct
import sys


def parse_question(packet):
    pos = 12
    labels = []
    while True:
        length = packet[pos]
        pos += 1
        if length == 0:
            break
        labels.append(packet[pos:pos + length].decode("ascii", "replace").lower())
        pos += length
    qtype, qclass = struct.unpack("!HH", packet[pos:pos + 4])
    return ".".join(labels), qtype, qclass, packet[12:pos + 4]


def answer(packet, zone):
    ident, flags = struct.unpack("!HH", packet[:4])
    name, qtype, _, question = parse_question(packet)
    records = []
    rcode = 3
    if name.rstrip(".") in zone:
        rcode = 0
        for address in zone[name.rstrip(".")]:
            if address.version == 4 and qtype == 1 or address.version == 6 and qtype == 28:
                records.append(struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(address.packed))
                               + address.packed)
    reply_flags = 0x8400 | (flags & 0x0100) | rcode  # QR, AA, copy RD
    header = struct.pack("!HHHHHH", ident, reply_flags, 1, len(records), 0, 0)
    return header + question + b"".join(records)


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    zone = {}
    for item in sys.argv[3:]:
        name, answers = item.split("=", 1)
        zone[name.lower().rstrip(".")] = [ipaddress.ip_address(a) for a in answers.split(",") if a]
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((address, port))
    print("ready", flush=True)
    while True:
        packet, peer = sock.recvfrom(4096)
        try:
            sock.sendto(answer(packet, zone), peer)
        except (IndexError, struct.error):
            continue


if __name__ == "__main__":
    main()
