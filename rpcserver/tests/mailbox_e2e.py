#!/usr/bin/env python3
"""CoE transfers and a slave's object dictionary through the Python client,
against the server the calling test runs (the host's master over the
simulated segment, Operational, the drive's dictionary of the test's
overlay): 0x4000's entries of 1, 2, 4 and 40 bytes (segmented) read as the
dictionary holds them, then written with the patterns below (the calling
test compares the dictionary with them); an upload the slave aborts; a
cache made, listed, described and destroyed. Exits 0 when every check held.

usage: mailbox_e2e.py PORT ABORT_RESULT
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from handlers_e2e import ARRAY16, BYTES, INOUT, INVALID_ARG, OBJ, OUT, IN, Checks, num, raw, served_client  # noqa: E402

DRIVE = 1
VALUES, MISSING = 0x4000, 0x5FFF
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
    described = client.call(34, [cache, num(VALUES), num(0, OUT), num(0, OUT), raw(bytes(16), OUT, BYTES)])
    check("describe", (described[1].value, described[5].value, described[7].data.split(b"\0")[0]),
          (0, 4, b"Values"))
    check("destroy", client.result(33, [cache]), 0)
    check("described after destroy", client.result(34, [cache, num(VALUES), num(0, OUT), num(0, OUT),
                                                           raw(bytes(16), OUT, BYTES)]), INVALID_ARG)


def main(argv):
    port, abort_result = int(argv[1]), int(argv[2], 0)
    check = Checks()
    client = served_client(port, check)
    coe_and_dictionary(client, abort_result, check)

    return check.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
