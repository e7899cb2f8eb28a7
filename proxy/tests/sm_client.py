"""Reference client of the proxy server's synchronised memory, written from
the wire format alone (standard library only). It is a test peer and an
oracle: its patch build is the same deterministic walk as the server's, so the
bytes of both sides can be compared.

Wire format, little-endian: a frame is u32 memory id, u32 body length L and L
body bytes. Whole memories carry their size bytes. Patched memories carry
u32 op, then op 0 nothing; op 1 a bitmap of B bytes (bit i for each changed
word i, least significant bit first) and the changed words in ascending
order; op 2 all W words. B is ceil(W / 8) rounded up to 4; at K = (4W - B) / 4
changed words the full patch is sent instead.
"""

import socket
import struct
import time

SEND_WHOLE, RECEIVE_WHOLE, SEND_PATCH, RECEIVE_PATCH = 0, 1, 2, 3
OP_NONE, OP_DELTA, OP_FULL = 0, 1, 2
PATCH_ERROR, PATCH_OP_ERROR = 23, 24


def words_of(size):
    return (size + 3) // 4


def bitmap_bytes(words):
    return ((words + 7) // 8 + 3) // 4 * 4


def chunk_capacity(words):
    capacity, bitmap = 4 * words, bitmap_bytes(words)
    return (capacity - bitmap) // 4 if capacity > bitmap else 0


def frame(memory_id, body, length=None):
    return struct.pack("<II", memory_id, len(body) if length is None else length) + body


def build_patch(old, new):
    """The patch body that turns old into new (both 4W bytes)."""
    words = len(new) // 4
    limit = chunk_capacity(words)
    bitmap = bytearray(bitmap_bytes(words))
    values = []
    for i in range(words):
        word = new[4 * i:4 * i + 4]
        if word == old[4 * i:4 * i + 4]:
            continue
        if len(values) + 1 >= limit:
            return struct.pack("<I", OP_FULL) + bytes(new)
        bitmap[i // 8] |= 1 << (i % 8)
        values.append(bytes(word))
    if not values:
        return struct.pack("<I", OP_NONE)
    return struct.pack("<I", OP_DELTA) + bytes(bitmap) + b"".join(values)


class PatchError(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def apply_patch(shadow, body):
    """Applies a received body to shadow (a bytearray of 4W bytes) in place;
    raises PatchError with the server's result for what it refuses."""
    capacity = len(shadow)
    words = capacity // 4
    if len(body) < 4 or len(body) > capacity + 4:
        raise PatchError(PATCH_ERROR)
    (op,) = struct.unpack_from("<I", body)
    if op > OP_FULL:
        raise PatchError(PATCH_OP_ERROR)
    if op == OP_FULL:
        if len(body) != capacity + 4:
            raise PatchError(PATCH_ERROR)
        shadow[:] = body[4:]
    elif op == OP_DELTA:
        bitmap = bitmap_bytes(words)
        if len(body) < 4 + bitmap:
            raise PatchError(PATCH_ERROR)
        changed = [i for i in range(words) if body[4 + i // 8] >> (i % 8) & 1]
        if len(body) < 4 + bitmap + 4 * len(changed):
            raise PatchError(PATCH_ERROR)
        for n, i in enumerate(changed):
            at = 4 + bitmap + 4 * n
            shadow[4 * i:4 * i + 4] = body[at:at + 4]


class Memory:
    """One block: data is the user's copy, shadow the last sent (sending
    kinds) or received (receiving kinds) content; both 4W bytes."""

    def __init__(self, memory_id, kind, size):
        self.id, self.kind, self.size = memory_id, kind, size
        self.data = bytearray(4 * words_of(size))
        self.shadow = bytearray(4 * words_of(size))


class Connection:
    """One socket with its memories and the shared pacing of patched sends."""

    def __init__(self, sock, lower_us=1000, upper_us=100000):
        self.sock = sock
        self.memories = {}
        self.lower_us, self.upper_us = lower_us, upper_us
        self.last_send_us = 0.0

    @classmethod
    def connect(cls, port, host="127.0.0.1", **bounds):
        sock = socket.create_connection((host, port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return cls(sock, **bounds)

    def attach(self, memory):
        self.memories[memory.id] = memory
        return memory

    def set(self, memory, now_us=None):
        """Sends memory's data as the server's Set does; returns the frame
        sent, or None when pacing sends nothing."""
        if memory.kind == SEND_WHOLE:
            sent = frame(memory.id, bytes(memory.data[:memory.size]))
            self.sock.sendall(sent)
            return sent
        now = time.monotonic() * 1e6 if now_us is None else now_us
        since = now - self.last_send_us
        if since < self.lower_us:
            return None
        body = build_patch(memory.shadow, memory.data)
        if len(body) == 4:
            if since <= self.upper_us:
                return None
        else:
            memory.shadow[:] = memory.data
        self.last_send_us = now
        sent = frame(memory.id, body)
        self.sock.sendall(sent)
        return sent

    def read_exact(self, count):
        chunks = []
        while count:
            chunk = self.sock.recv(count)
            if not chunk:
                raise ConnectionError("peer closed")
            chunks.append(chunk)
            count -= len(chunk)
        return b"".join(chunks)

    def receive(self):
        """Reads one frame and applies it to the attached memory; returns
        (id, body). Frames for other ids are dropped."""
        memory_id, length = struct.unpack("<II", self.read_exact(8))
        body = self.read_exact(length)
        memory = self.memories.get(memory_id)
        if memory is not None and memory.kind == RECEIVE_PATCH:
            apply_patch(memory.shadow, body)
        elif memory is not None and memory.kind == RECEIVE_WHOLE:
            take = min(len(body), memory.size)
            memory.shadow[:take] = body[:take]
        return memory_id, body

    def close(self):
        self.sock.close()
