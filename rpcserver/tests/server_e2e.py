#!/usr/bin/env python3
"""The connection server, command queue and job thread end to end through
the Python client: pipelined requests answered in order, either byte order,
codes without a command, a request without a code, and the round trip's
time (printed, not judged).

usage: server_e2e.py [EMULATOR ARGS...] PROBE
"""
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire_codec as wc  # noqa: E402

NOT_IMPLEMENTED = 0x8004
NO_RESPONSE = 0xFFFFFFFF


def command(tag, code, order="<", with_master=True, code_type=1):
    customs = [(code_type, 1, wc.number(code)), (1, 2, wc.number(0x5555))]
    if with_master:
        customs.append((3, 2 if code == 0 else 1, wc.number(1)))
    return wc.encode_frame(tag, wc.request(b"Command", tag, customs, order), order)


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.reader = wc.FrameReader()
        self.ready = []

    def send(self, data):
        self.sock.sendall(data)

    def answer(self):
        """(tag, return value, result) of the next frame."""
        while not self.ready:
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("connection closed")
            self.reader.feed(data)
            self.ready.extend(self.reader.frames())
        _, frame_type, tag, body = self.ready.pop(0)
        assert frame_type == wc.DATA_FRAME, frame_type
        items = {item.id: item.value for item in wc.decode_items(body)}
        return tag, items.get(wc.RETURN), items.get(wc.CUSTOM + 1)


def main(argv):
    probe = subprocess.Popen(argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    failures = []
    try:
        line = probe.stdout.readline().decode()
        if not line.startswith("port "):
            print("probe did not start: %r" % line)
            return 1
        client = Client(int(line.split()[1]))

        rows = [  # (what, frame, tag, return value, result)
            # (without a master binding, commands without arguments find no master function)
            ("stop cyclic", command(101, 21), 101, 0, NOT_IMPLEMENTED),
            ("update process image", command(102, 19), 102, 0, NOT_IMPLEMENTED),
            ("disconnect, other byte order", command(103, 4, ">"), 103, 0, NOT_IMPLEMENTED),
            ("get master state without its argument", command(108, 8), 108, 0, 0x8002),
            ("code 129", command(104, 129), 104, 0, NOT_IMPLEMENTED),
            ("code 0xFFFFFFFF", command(105, 0xFFFFFFFF), 105, 0, NOT_IMPLEMENTED),
            ("code of type 3", command(106, 7, code_type=3), 106, NO_RESPONSE, 0x5555),
            ("code 5 without master", command(107, 5, with_master=False), 107, 0, 0x8002),
        ]
        client.send(b"".join(row[1] for row in rows))  # one write: answered in order
        for what, _, tag, returned, result in rows:
            got = client.answer()
            if got != (tag, returned, result):
                failures.append("%s: %r, expected %r" % (what, got, (tag, returned, result)))

        count = 50
        started = time.monotonic()
        for tag in range(1000, 1000 + count):
            client.send(command(tag, 7))
            if client.answer()[0] != tag:
                failures.append("round trip %d answered out of order" % tag)
        print("Python client round trip: %.2f ms (one command per job-thread pass of 1 ms)"
              % ((time.monotonic() - started) * 1000 / count))
    finally:
        probe.stdin.close()
        probe.wait(timeout=60)
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
