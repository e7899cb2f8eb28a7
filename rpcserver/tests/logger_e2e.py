#!/usr/bin/env python3
"""The frame data logger and the task start through the Python client,
against the server the calling test runs (the real master over the simulated
segment, its own feed): the task list handed out, an unlisted task refused,
the listed one started (left running for the calling test), then a logging
run of about 300 ms started, reported and stopped. Exits 0 when every check
held.

usage: logger_e2e.py PORT TASK_LIBRARY
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire_codec as wc  # noqa: E402

U32, OBJ, TEXT, BYTES = 1, 3, 17, 19
IN, OUT, INOUT = 1, 2, 3


def num(value, direction=IN):
    return (U32, direction, wc.number(value))


def text(value):
    return (TEXT, IN, value.encode() + b"\0")


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.reader = wc.FrameReader()
        self.tag = 0
        self.index = 0

    def call(self, code, params=()):
        """The response's custom parameters {number: Item}."""
        self.tag += 1
        master = (OBJ, OUT if code == 0 else IN, wc.number(self.index))
        customs = [num(code), (U32, OUT, wc.number(0x5555)), master] + list(params)
        self.sock.sendall(wc.encode_frame(self.tag, wc.request(b"Command", self.tag, customs)))
        while True:
            for _, frame_type, tag, body in self.reader.frames():
                assert frame_type == wc.DATA_FRAME and tag == self.tag, (frame_type, tag)
                return {item.id - wc.CUSTOM: item for item in wc.decode_items(body) if item.id >= wc.CUSTOM}
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("connection closed")
            self.reader.feed(data)

    def result(self, code, params=()):
        return self.call(code, params)[1].value

    def started(self):
        return self.call(101, [num(0, OUT)])[3].value


def main(argv):
    port, task = int(argv[1]), argv[2]
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append("%s: %r, expected %r" % (what, got, want))

    client = Client(port)
    created = client.call(0)
    check("create", created[1].value, 0)
    client.index = created[2].value

    listed = client.call(116, [(BYTES, INOUT, bytes(600))])
    check("list result", listed[1].value, 0)
    names = [name.strip() for name in listed[3].data.split(b"\0")[0].decode().split(";")]
    check("task listed", task in names, True)
    check("unlisted task", client.result(45, [num(1), text("../x.so")]), 0x8002)
    check("listed task", client.result(45, [num(1), text(task)]), 0)

    check("not logging", client.started(), 0)
    check("start logging", client.result(99, [num(0)]), 0)
    check("logging", client.started(), 1)
    time.sleep(0.3)
    check("stop logging", client.result(100), 0)
    check("stopped", client.started(), 0)

    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
