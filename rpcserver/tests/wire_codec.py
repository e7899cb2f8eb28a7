"""Client codec of the remote-access server's RPC protocol, written apart
from the server's C++ code so that a mistake shared by the server and the
C++ client cannot hide. Frames and items can be written in either byte
order: "<" is this system's (marker 0), ">" the other (marker 1, every word
big-endian), which no client on the server's own machine writes.

Frame: 16-byte header {marker, type (1 data, 2 keep-alive), tag, body size},
then the body. Body: items back to back; item: {parameter id, type,
direction, marker, item size = 20 + data bytes}, then the data bytes.
Numbers of types 1-3 are 4 bytes; 17 an 8-bit text with its NUL; 18 16-bit
characters with a 16-bit NUL; 19 bytes; 20, 21, 22 arrays of 2, 4, 8-byte
elements. A receiver whose marker differs reverses the header words, the
numbers, each 16-bit character up to the NUL and each whole array element;
never the marker word.

Reused by the server's later tests: build requests with request(), cut the
answer with FrameReader and read it with decode_items()."""
import struct

HEADER = 16
ITEM_HEADER = 20
DATA_FRAME = 1
KEEP_ALIVE = 2
LOCAL_FLAGS = 0xF000
NAME, CMD_ID, CMD_TYPE, RETURN, ERROR, CUSTOM, TIMEOUT = 0, 1, 2, 3, 4, 5, 0x7FFFFFFF
WIDTHS = {20: 2, 21: 4, 22: 8}


def marker_of(order):
    return 0 if order == "<" else 1


def reverse_elements(data, width):
    """Each whole element of width bytes reversed; a shorter tail kept."""
    out = bytearray(data)
    for at in range(0, len(out) - width + 1, width):
        out[at:at + width] = out[at:at + width][::-1]
    return bytes(out)


def wide_text_bytes(data):
    """Bytes before the 16-bit NUL at an even offset, or None."""
    for at in range(0, len(data) - 1, 2):
        if data[at] == 0 and data[at + 1] == 0:
            return at
    return None


def to_order(item_type, data, swap):
    """Data bytes as read by a little-endian receiver -> as written in the
    sender's order (the conversion is its own inverse)."""
    if not swap:
        return data
    low = item_type & 0xFF
    if low in (1, 2, 3):
        return data[:4][::-1] + data[4:] if len(data) >= 4 else data
    if low == 18:
        end = wide_text_bytes(data)
        end = len(data) if end is None else end
        return reverse_elements(data[:end], 2) + data[end:]
    if low in WIDTHS:
        return reverse_elements(data, WIDTHS[low])
    return data


def encode_item(pid, item_type, direction, data=b"", order="<", size=None):
    size = ITEM_HEADER + len(data) if size is None else size
    head = struct.pack(order + "IIIII", pid, item_type, direction, marker_of(order), size)
    return head + to_order(item_type, data, order != "<")


def number(value):
    return struct.pack("<I", value)


def encode_header(frame_type, tag, size, order="<"):
    return struct.pack(order + "IIII", marker_of(order), frame_type, tag, size)


def encode_frame(tag, body, order="<", frame_type=DATA_FRAME):
    return encode_header(frame_type, tag, len(body), order) + body


def request(name, cmd_id, customs=(), order="<", timeout=20000):
    """A request body: name, type 1, id, time-out, then the custom
    parameters given as (type, direction, data bytes) for N = 0, 1, ..."""
    body = encode_item(NAME, 17, 3, name + b"\0", order)
    body += encode_item(CMD_TYPE, 2, 3, number(1), order)
    body += encode_item(CMD_ID, 2, 3, number(cmd_id), order)
    body += encode_item(TIMEOUT, 2, 3, number(timeout), order)
    for n, (item_type, direction, data) in enumerate(customs):
        body += encode_item(CUSTOM + n, item_type, direction, data, order)
    return body


class Item:
    """One received item; data as a little-endian receiver reads it."""

    def __init__(self, pid, item_type, direction, data):
        self.id, self.type, self.direction, self.data = pid, item_type, direction, data

    @property
    def value(self):
        return struct.unpack("<I", self.data[:4])[0] if len(self.data) >= 4 else 0

    def __eq__(self, other):
        return (self.id, self.type, self.direction, self.data) == (other.id, other.type, other.direction, other.data)

    def __repr__(self):
        return "%d:%#x:%d:%s" % (self.id, self.type, self.direction, self.data.hex())


class BadBody(ValueError):
    pass


def decode_items(body):
    """The items of a body; BadBody for an item whose header, size or text
    does not fit. Unknown types come back with their data."""
    items, offset = [], 0
    while offset < len(body):
        if len(body) - offset < ITEM_HEADER:
            raise BadBody("item header past the end at %d" % offset)
        swap = struct.unpack_from("<I", body, offset + 12)[0] != 0
        order = ">" if swap else "<"
        pid, item_type, direction = struct.unpack_from(order + "III", body, offset)
        size = struct.unpack_from(order + "I", body, offset + 16)[0]
        if size < ITEM_HEADER or size > len(body) - offset:
            raise BadBody("item size %d at %d" % (size, offset))
        data = bytes(body[offset + ITEM_HEADER:offset + size])
        item_type &= ~LOCAL_FLAGS
        low = item_type & 0xFF
        if low == 17 and data and 0 not in data:
            raise BadBody("text without NUL at %d" % offset)
        if low == 18 and data and wide_text_bytes(data) is None:
            raise BadBody("16-bit text without NUL at %d" % offset)
        items.append(Item(pid, item_type, direction, to_order(item_type, data, swap)))
        offset += size
    return items


class FrameReader:
    """Cuts a stream into (marker, type, tag, body) frames, data frames of
    size 0 included (the server's answer to a request it cannot read)."""

    def __init__(self):
        self.pending = b""

    def feed(self, data):
        self.pending += data

    def frames(self):
        while len(self.pending) >= HEADER:
            marker = struct.unpack_from("<I", self.pending)[0]
            order = "<" if marker == 0 else ">"
            frame_type, tag, size = struct.unpack_from(order + "III", self.pending, 4)
            if len(self.pending) - HEADER < size:
                return
            body = self.pending[HEADER:HEADER + size]
            self.pending = self.pending[HEADER + size:]
            yield marker, frame_type, tag, body
