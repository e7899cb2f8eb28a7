#!/usr/bin/env python3
"""CoE transfers and a slave's object dictionary through the Python client,
against the server the calling test runs (the host's master over the
simulated segment, Operational, the drive's dictionary of the test's
overlay): 0x4000's entries of 1, 2, 4 and 40 bytes (segmented) read as the
dictionary holds them, then written with the patterns below (the calling
test compares the dictionary with them); an upload the slave aborts; a
cache made, listed, its objects and entries (with their default, minimum
and maximum) described, and destroyed. Exits 0 when every check held.

usage: mailbox_e2e.py PORT ABORT_RESULT
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from handlers_e2e import ARRAY16, BYTES, INOUT, INVALID_ARG, OBJ, OUT, IN, Checks, num, raw, served_client  # noqa: E402

DRIVE = 1
VALUES, MISSING = 0x4000, 0x5FFF
# 0x4100: entries of 1, 12 and 32 bits with value info.
BITS = 0x4100
RW = 0x003F
MISSING_ENTRY = 0x8002
# Value info asked of an entry: its default, minimum and maximum.
ASKED = 0x70
DOWNLOAD, UPLOAD = 1, 2
TIMEOUT_MS = 20000
SERVER_ARRAY = 0x100
# 0x4000's entries as the overlay sets them, and what this client writes.
HELD = {1: b"\x11", 2: b"\x22\x22", 3: b"\x44" * 4, 4: bytes(range(40))}
WRITTEN = {1: b"\xa5", 2: b"\x21\x43", 3: b"\x01\x02\x03\x04", 4: bytes((7 * i + 1) & 0xFF for i in range(40))}


def coe_and_dictionary(client, abort_result, check):
    """The checks above on a client whose master index is set; check(what,
    got, want) records a failure."""

    def coe(kind, index, sub_index, data, length):
        """Code 31 on the drive: result, length and the data's bytes."""
        answer = client.call(31, [num(DRIVE), num(index), num(sub_index), num(kind), num(TIMEOUT_MS),
                                  num(length, INOUT), raw(data.ljust(64, b"\xee"), INOUT)])
        return answer[1].value, answer[8].value, answer[9].data

    for sub_index, held in HELD.items():
        result, length, data = coe(UPLOAD, VALUES, sub_index, b"", 64)
        check("upload of %d bytes" % len(held), (result, length, data[:length]), (0, len(held), held))
    for sub_index, written in WRITTEN.items():
        result, _, _ = coe(DOWNLOAD, VALUES, sub_index, written, len(written))
        check("download of %d bytes" % len(written), result, 0)
        result, length, data = coe(UPLOAD, VALUES, sub_index, b"", 64)
        check("read back %d bytes" % len(written), (result, data[:length]), (0, written))
    check("upload the slave aborts", coe(UPLOAD, MISSING, 0, b"", 4)[0], abort_result)

    # The drive's dictionary: a cache made, its object list, a description.
    made = client.call(32, [num(DRIVE), num(1), (OBJ, OUT, struct.pack("<I", 0))])
    check("cache", made[1].value, 0)
    cache = (OBJ, IN, struct.pack("<I", made[5].value))
    listed = client.call(35, [cache, raw(b"", OUT, ARRAY16 | SERVER_ARRAY), num(0, INOUT)])
    check("list", listed[1].value, 0)
    indexes = struct.unpack("<%dH" % listed[5].value, listed[4].data)
    for index in (0x3000, VALUES, 0x4100, 0x4200):
        check("0x%04X listed" % index, index in indexes, True)
    # Objects (code 34): their entries are described from the cache after.
    for index, entries, name in ((VALUES, 4, b"Values"), (BITS, 3, b"Bits")):
        described = client.call(34, [cache, num(index), num(0, OUT), num(0, OUT), raw(bytes(16), OUT, BYTES)])
        check("describe 0x%04X" % index,
              (described[1].value, described[5].value, described[7].data.split(b"\0")[0]), (0, entries, name))

    def describe_entry(index, sub_index):
        server_bytes = raw(b"", OUT, BYTES | SERVER_ARRAY)
        return client.call(36, [cache, num(index), num(sub_index), num(ASKED, INOUT), num(0, OUT), num(0, OUT),
                                num(0, OUT), num(0, OUT), server_bytes, server_bytes, server_bytes,
                                raw(bytes(16), OUT, BYTES)])

    # Entries (code 36) with the default, minimum and maximum asked for:
    # (index, sub-index, value info held, data type, bits, access, default,
    # maximum, minimum, name). Values come in whole bytes, as many as the
    # bits take; an entry without value info gives none back.
    for row in ((BITS, 1, ASKED, 0x0001, 1, RW, b"\x01", b"\x01", b"\x00", b"Flag"),
                (BITS, 2, ASKED, 0x0006, 12, RW, b"\xbc\x0a", b"\xed\x0f", b"\x23\x01", b"Twelve"),
                (BITS, 3, ASKED, 0x0007, 32, RW, b"\x78\x56\x34\x12", b"\xf4\xf3\xf2\xf1", b"\x04\x03\x02\x01",
                 b"Wide"),
                (VALUES, 4, 0x00, 0x000A, 320, RW, b"", b"", b"", b"Forty")):
        index, sub_index, want = row[0], row[1], row[2:]
        entry = describe_entry(index, sub_index)
        check("entry 0x%04X:%d described" % (index, sub_index), entry[1].value, 0)
        check("entry 0x%04X:%d" % (index, sub_index),
              tuple(entry[k].value for k in (6, 7, 8, 9)) + tuple(entry[k].data for k in (11, 12, 13)) +
              (entry[14].data.split(b"\0")[0],), want)
    check("entry past the object's last", describe_entry(BITS, 9)[1].value, MISSING_ENTRY)
    check("destroy", client.result(33, [cache]), 0)
    check("described after destroy", client.result(34, [cache, num(VALUES), num(0, OUT), num(0, OUT),
                                                           raw(bytes(16), OUT, BYTES)]), INVALID_ARG)
    check("entry described after destroy", describe_entry(BITS, 1)[1].value, INVALID_ARG)


def main(argv):
    port, abort_result = int(argv[1]), int(argv[2], 0)
    check = Checks()
    client = served_client(port, check)
    coe_and_dictionary(client, abort_result, check)

    return check.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
