"""Reference client of the proxy server's control protocol, on top of the
synchronised-memory client (sm_client.py), written from the protocol alone.

Memories of a connection (the server's kinds in parentheses): 16 control
records from the server (0), 15 control records to it (1), 19 sizes (1),
17 states description (0), 18 resources (0), 9 messages (0); a state adds
20 block list (1), 3 input image (3, patched) and 4 output image (2).

Control record: u32 op, u32 value (the client reads the op as a byte).
Description blob: u32 total, u32 count, then per state its 64-byte name,
u32 type count and one byte per type. Resource record (136 bytes): the
registry's 128 bytes of an object, u32 id, u32 0.
Sizes: u32 list bytes, u32 input image bytes, u32 output image bytes.
Block list entry (12 bytes): u8 type, 3 bytes, u32 input size, u32 output size.
"""

import socket
import struct

import sm_client as sm

CONTROL_OUT, CONTROL_IN, SIZES, STATES, RESOURCES, MESSAGES = 15, 16, 19, 17, 18, 9
FB_LIST, FB_INPUT, FB_OUTPUT = 20, 3, 4
OP_ANSWER, OP_ENTER, OP_DESCRIPTION, OP_RESOURCES, OP_WATCHDOG, OP_LOWER, OP_UPPER = 1, 2, 3, 4, 5, 6, 7
RESOURCE_RECORD = 136


def control(op, value):
    return struct.pack("<II", op, value)


def description(states):
    """The blob for states, a list of (name, [types]) in index order."""
    body = b""
    for name, types in states:
        raw = name.encode()[:64]
        body += raw + bytes(64 - len(raw)) + struct.pack("<I", len(types)) + bytes(types)
    return struct.pack("<II", 8 + len(body), len(states)) + body


def parse_resources(blob):
    """(id, name, first word) of every record; stops at the first empty one."""
    records = []
    for at in range(0, len(blob) - RESOURCE_RECORD + 1, RESOURCE_RECORD):
        record = blob[at:at + RESOURCE_RECORD]
        if not any(record):
            break
        name = record[:64].split(b"\0")[0].decode()
        (first_word,) = struct.unpack_from("<I", record, 68)
        rid, zero = struct.unpack_from("<II", record, 128)
        records.append((rid, name, first_word, zero))
    return records


def sizes(list_bytes, input_bytes, output_bytes):
    return struct.pack("<III", list_bytes, input_bytes, output_bytes)


def block_list(entries):
    """entries: (type, input size, output size)."""
    return b"".join(struct.pack("<B3xII", t, i, o) for t, i, o in entries)


class Client(sm.Connection):
    """A client of the server: sends control records and memories whole, and
    reads the server's frames, keeping the last body per id."""

    @classmethod
    def open(cls, port, timeout=60.0):
        client = cls.connect(port)
        client.sock.settimeout(timeout)
        client.bodies = {}
        return client

    def send(self, memory_id, body):
        self.sock.sendall(sm.frame(memory_id, body))

    def request(self, op, value):
        self.send(CONTROL_OUT, control(op, value))

    def next_answer(self):
        """The next control record from the server as (op byte, value);
        frames of other memories on the way are kept in bodies."""
        while True:
            memory_id, body = self.receive()
            if memory_id == CONTROL_IN:
                op, value = struct.unpack("<II", body[:8])
                return op & 0xFF, value
            self.bodies[memory_id] = body

    def frame_of(self, memory_id):
        """The next frame for memory_id (whatever else comes first is kept)."""
        if memory_id in self.bodies:
            return self.bodies.pop(memory_id)
        while True:
            got, body = self.receive()
            if got == memory_id:
                return body
            self.bodies[got] = body

    def ask(self, op, value):
        self.request(op, value)
        return self.next_answer()

    def is_closed(self):
        """True once the server has closed this socket (EOF or reset)."""
        try:
            return self.sock.recv(1) == b""
        except (ConnectionError, socket.timeout, OSError):
            return True
