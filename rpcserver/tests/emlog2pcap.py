#!/usr/bin/env python3
"""Turns the records of an ".emlog" frame log into a pcap capture: each
record's time stamp (nanoseconds) becomes the packet time, its frame (the
record without its four trailing bytes) the Ethernet payload.

.emlog: 28 bytes of header (8-byte stamp, 20 fixed bytes), then records of
an 8-byte stamp, a 2-byte length L and L bytes (the frame, then an unwritten
byte, a direction byte and a 2-byte adapter), all little-endian.

usage: emlog2pcap.py LOG PCAP    (exit 1 when the log is not well-formed)
"""
import struct
import sys

HEADER_TAIL = bytes.fromhex("1200123456789012345678905aa5000001000400")
TRAILING = 4
SENT = 0  # the direction byte of a frame as sent (1: as received)


def records(data, direction=False):
    """(stamp, frame) of each record; (stamp, frame, sent) with direction."""
    if len(data) < 28 or data[8:28] != HEADER_TAIL:
        raise ValueError("no header")
    at = 28
    while at < len(data):
        if at + 10 > len(data):
            raise ValueError("record header cut at %d" % at)
        stamp, length = struct.unpack_from("<QH", data, at)
        if length < TRAILING or at + 10 + length > len(data):
            raise ValueError("record cut at %d" % at)
        frame = data[at + 10:at + 10 + length - TRAILING]
        yield (stamp, frame, data[at + 10 + length - 3] == SENT) if direction else (stamp, frame)
        at += 10 + length


def main(argv):
    data = open(argv[1], "rb").read()
    out = [struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, 1)]
    try:
        for stamp, frame in records(data):
            seconds, nanoseconds = divmod(stamp, 1000000000)
            out.append(struct.pack("<IIII", seconds & 0xFFFFFFFF, nanoseconds, len(frame), len(frame)) + frame)
    except ValueError as error:
        print("emlog2pcap:", error)
        return 1
    open(argv[2], "wb").write(b"".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
