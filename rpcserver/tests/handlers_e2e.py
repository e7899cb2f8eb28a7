#!/usr/bin/env python3
"""A master's bring-up and its process image and diagnosis through the
Python client, against the server the calling test runs (the real master
over the simulated segment): the master handed out, connected, loaded in
chunks with the cookie, Operational; arguments refused over the wire; the
statistics, a variable and the snapshot samples for a client of the other
byte order; a pattern written into the outputs, which the segment applies
(its counter application answers with the applied outputs' checksum, which
the calling test computes). Exits 0 when every check held.

usage: handlers_e2e.py PORT ENI OUTPUT_OFFSET INPUT_OFFSET PATTERN CHECKSUM
"""
import socket
import struct
import sys
import time

import os
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire_codec as wc  # noqa: E402

INVALID_ARG = 0x8002
U32, OBJ, BYTES, WIDE, TEXT, ARRAY16, ARRAY64 = 1, 3, 19, 18, 17, 20, 22
IN, OUT, INOUT = 1, 2, 3


def num(value, direction=IN):
    return (U32, direction, wc.number(value))


def raw(data, direction, item_type=BYTES):
    return (item_type, direction, bytes(data))


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.reader = wc.FrameReader()
        self.tag = 0
        self.index = 0

    def frame(self, code, params=(), order="<", master=True):
        """The request frame of code (without the master index for the
        codes that take none: 43, 44, 60), under the next tag."""
        self.tag += 1
        customs = [num(code), (U32, OUT, wc.number(0x5555))]
        if master:
            customs.append((OBJ, OUT if code == 0 else IN, wc.number(self.index)))
        return wc.encode_frame(self.tag, wc.request(b"Command", self.tag, customs + list(params), order), order)

    def answer(self):
        """(tag, {custom number: Item}) of the next response."""
        while True:
            for _, frame_type, tag, body in self.reader.frames():
                assert frame_type == wc.DATA_FRAME, frame_type
                return tag, {item.id - wc.CUSTOM: item for item in wc.decode_items(body) if item.id >= wc.CUSTOM}
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("connection closed")
            self.reader.feed(data)

    def call(self, code, params=(), order="<", master=True):
        """The response's custom parameters {number: Item}."""
        self.sock.sendall(self.frame(code, params, order, master))
        tag, items = self.answer()
        assert tag == self.tag, (tag, self.tag)
        return items

    def result(self, code, params=(), order="<"):
        return self.call(code, params, order)[1].value


class Checks:
    """check(what, got, want) records a failure; report() prints them and
    gives the exit code."""

    def __init__(self):
        self.failures = []

    def __call__(self, what, got, want):
        if got != want:
            self.failures.append("%s: %r, expected %r" % (what, got, want))
        return got == want

    def report(self):
        for failure in self.failures:
            print("FAIL", failure)
        return 1 if self.failures else 0


def served_client(port, check):
    """A client on port with the master index code 0 hands out."""
    client = Client(port)
    created = client.call(0)
    check("create", created[1].value, 0)
    client.index = created[2].value
    return client


def swap_statistics(record):
    """Bytes 0-1 reversed, then each 32-bit field from byte 4 on."""
    out = bytearray(record)
    out[0:2] = out[0:2][::-1]
    for at in range(4, 104, 4):
        out[at:at + 4] = out[at:at + 4][::-1]
    return bytes(out)


def main(argv):
    port, eni_path, output_offset, input_offset, pattern, checksum = (
        int(argv[1]), argv[2], int(argv[3]), int(argv[4]), int(argv[5], 0), int(argv[6], 0))
    check = Checks()
    failures = check.failures
    client = served_client(port, check)

    # Refused over the wire before the master is asked.
    check("code 8 in/out", client.result(8, [num(0, INOUT)]), INVALID_ARG)
    check("code 11 N=3, 4 bytes", client.result(11, [num(3), raw(b"\0" * 4, IN, ARRAY16), raw(b"\0" * 3, OUT)]),
          INVALID_ARG)
    check("code 37 N=0", client.result(37, [num(0), raw(b"", IN, ARRAY16), raw(b"", OUT)]), INVALID_ARG)

    adapter = "sim".encode("utf-16-le") + b"\0\0"
    check("connect", client.result(3, [num(0), raw(adapter, IN, WIDE), raw(b"x\0", IN, TEXT),
                                       raw(b"\0\0", IN, WIDE)]), 0)
    eni = open(eni_path, "rb").read()
    cookie = 0
    for at in range(0, len(eni), 1000):
        piece = eni[at:at + 1000]
        last = 1 if at + len(piece) == len(eni) else 0
        answer = client.call(1, [raw(piece, IN), num(last), num(0), num(0), num(cookie, INOUT)])
        check("load at %d" % at, answer[1].value, 0)
        cookie = answer[7].value
    check("start", client.result(20, [num(1000), num(1000)]), 0)
    check("operational", client.result(7, [num(8)]), 0)
    deadline = time.monotonic() + 60
    while client.call(8, [num(0, OUT)])[3].value != 8 and time.monotonic() < deadline:
        time.sleep(0.05)
    check("state", client.call(8, [num(0, OUT)])[3].value, 8)

    # A 32-bit output variable, least significant byte first in either order.
    check("set outputs", client.result(16, [num(output_offset), raw(struct.pack("<I", pattern), OUT),
                                            raw(b"\xff" * 4, OUT), num(4)]), 0)
    deadline = time.monotonic() + 60
    applied = None
    while applied != checksum and time.monotonic() < deadline:
        inputs = client.call(13, [num(input_offset), raw(bytes(8), OUT), num(8)])[4].data
        applied = struct.unpack("<I", inputs[4:8])[0]
    check("checksum of the applied outputs", applied, checksum)
    for order in "<>":
        value = client.call(17, [num(32), num(output_offset * 8), raw(bytes(4), OUT)], order)[5].data
        check("variable, order %s" % order, value, struct.pack("<I", pattern))

    # Snapshot samples of the input counter: 64-bit elements, converted by
    # the list itself; the other order reads the same numbers.
    for order in "<>":
        answer = client.call(72, [num(1), num(input_offset * 8), num(32), num(0), num(4),
                                  raw(bytes(32), OUT, ARRAY64)], order)
        check("snapshot result, order %s" % order, answer[1].value, 0)
        samples = struct.unpack("<4Q", answer[8].data)
        # (a starved cycle may repeat its inputs: the counter never goes back)
        if not all(0 < s < 1 << 32 for s in samples) or list(samples) != sorted(samples):
            failures.append("snapshot samples, order %s: %r" % (order, samples))

    # Statistics with the cycle stopped (running, they move between two
    # requests): the other order's listed fields reversed. The last field,
    # the last cycle's answer delay, is left out.
    check("stop", client.result(21), 0)
    for _ in range(5):
        mine = client.call(5, [raw(bytes(104), OUT)])[3].data
        theirs = client.call(5, [raw(bytes(104), OUT)], ">")[3].data
        if swap_statistics(theirs)[:100] == mine[:100]:
            break
    else:
        failures.append("statistics not reversed field by field: %s / %s" % (mine.hex(), theirs.hex()))
    check("statistics bytes 2-3", theirs[2:4], mine[2:4])

    return check.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
