#!/usr/bin/env python3
"""Slaves, EEPROM, registers, the frame logger, the master's time and
slave-to-slave copies through the Python client, against the server the
calling test runs for an Operational master over the simulated segment
(three slaves): arguments refused over the wire, the time and frame records
for a client of the other byte order, a copy listed and removed, the SII
read per position and per station address (read from register 0x0010) the
same. Exits 0 when every check held.

With "users", against a master whose ENI names the users "admin" (roles 1,
password "adm-pass-9") and "op" (roles 2, "op-pass-7"): locks by name
alone and with a wrong password refused, a lock with the password, its
holder reported, a second client's lock and unlock refused by the master,
the unlock; the credentials masked with MASK_BYTE as the master takes
them, and the passwords never in the trace ring meanwhile.

usage: bus_handlers_e2e.py PORT INPUT_BIT_OFFSET OUTPUT_BIT_OFFSET
       bus_handlers_e2e.py PORT users MASK_BYTE
"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from handlers_e2e import Checks, num, raw, served_client, INVALID_ARG, IN, OUT, INOUT, ARRAY16  # noqa: E402

MASTER_LOCKED, NO_RIGHTS, USER_NOT_FOUND = 0x8200, 0x8201, 0x8202
FRAME_RECV_TIMEOUT = 0x803D

ARRAY32_SERVER = 21 | 0x100
FRAME_RECORD = 74


def users(port, mask, failures, check):
    def masked(text):
        return raw(bytes(b ^ mask for b in text.encode()), IN)

    def credentials(name, password, name_length=None, password_length=None):
        return [masked(name), num(len(name) if name_length is None else name_length),
                masked(password), num(len(password) if password_length is None else password_length)]

    def holder(client):
        answer = client.call(105, [raw(bytes(16), INOUT), num(16, INOUT)])
        check("holder read", answer[1].value, 0)
        return bytes(b ^ mask for b in answer[3].data[:answer[4].value].rstrip(b"\0"))

    first, second = served_client(port, check), served_client(port, check)
    # Everything into the trace ring while the credentials travel.
    check("trace mode", first.result(51, [num(1), num(1, INOUT)]), 0)
    check("trace categories", first.result(53, [num(0xFFFF), num(0xFFFF)]), 0)
    check("name length past the name", first.result(103, [masked("op"), num(3)]), INVALID_ARG)
    check("password length past the password", first.result(113, credentials("op", "op-pass-7", None, 10)),
          INVALID_ARG)
    check("lock by name alone, the user has a password", first.result(103, [masked("op"), num(2)]), USER_NOT_FOUND)
    check("lock with another user's password", first.result(113, credentials("op", "adm-pass-9")), USER_NOT_FOUND)
    check("unlocked: no holder", holder(first), b"")
    check("lock", first.result(113, credentials("op", "op-pass-7")), 0)
    check("holder", holder(first), b"op")
    check("holder to the second client", holder(second), b"op")
    check("the second client's lock", second.result(113, credentials("admin", "adm-pass-9")), MASTER_LOCKED)
    check("the second client's unlock, wrong password", second.result(104, credentials("admin", "op-pass-7")),
          USER_NOT_FOUND)
    check("still held", holder(first), b"op")
    # Names and passwords cut by their lengths: the master reads no more.
    check("unlock", first.result(104, credentials("opx", "op-pass-7x", 2, 9)), 0)
    check("released", holder(first), b"")
    # Held by the administrator: the operator's role value is above his.
    check("the second client's lock", second.result(113, credentials("admin", "adm-pass-9")), 0)
    check("the operator's unlock", first.result(104, credentials("op", "op-pass-7")), NO_RIGHTS)
    check("held by the administrator", holder(first), b"admin")
    check("the administrator's unlock", second.result(104, credentials("admin", "adm-pass-9")), 0)

    trace = b""
    for _ in range(1000):
        line = first.call(56, [num(0, OUT), num(0, OUT), raw(bytes(256), OUT), num(256), num(0, OUT)])
        if line[1].value != 0:
            break
        trace += line[5].data[:min(line[7].value, 256)]
    for password in ("op-pass-7", "adm-pass-9"):
        for form in (password.encode(), bytes(b ^ mask for b in password.encode())):
            if form in trace:
                failures.append("a password in the trace ring")


def main(argv):
    check = Checks()
    failures = check.failures
    if argv[2] == "users":
        users(int(argv[1]), int(argv[3], 0), failures, check)
        return check.report()
    port, input_bits, output_bits = int(argv[1]), int(argv[2]), int(argv[3])
    client = served_client(port, check)

    positions = raw(struct.pack("<3H", 0, 1, 2), IN, ARRAY16)

    # Refused over the wire before the master is asked.
    check("code 24, N times the length past the data",
          client.result(24, [num(3), positions, num(0), num(9), raw(bytes(24), OUT)]), INVALID_ARG)
    check("code 104, password length past the password",
          client.result(104, [raw(b"op", IN), num(2), raw(b"pw", IN), num(3)]), INVALID_ARG)
    # A count far past what the master holds: answered with what it holds
    # (no copies yet: no data at all), never arrays of the count asked.
    for count in (0x40000000, 0xFFFFFFFF):
        listed = client.call(120, [num(0), raw(b"", OUT, ARRAY32_SERVER), raw(b"", OUT, ARRAY32_SERVER),
                                   raw(b"", OUT, ARRAY32_SERVER), num(count, INOUT)])
        check("code 120, count 0x%X" % count, (listed[1].value, listed[7].value, [len(listed[n].data) for n in (4, 5, 6)]),
              (0, 0, [0, 0, 0]))
    check("code 61, N of 65536", client.result(61, [num(65536), raw(bytes(131072), IN, ARRAY16),
                                                    raw(bytes(131072), OUT, ARRAY16)]), INVALID_ARG)

    # The master's time, most significant byte first for the other order.
    def master_time(order):
        answer = client.call(98, [raw(bytes(8), INOUT), num(8, INOUT)], order)
        check("time, order %s" % order, (answer[1].value, answer[4].value), (0, 8))
        return struct.unpack(order + "Q", answer[3].data)[0]
    first, theirs, last = master_time("<"), master_time(">"), master_time("<")
    if not first <= theirs <= last:
        failures.append("time of the other order out of sequence: %d %d %d" % (first, theirs, last))

    # Frame records for the other order: its fields most significant byte
    # first (record type 0 or 1, a plausible frame length).
    enabled = client.call(74, [num(1), num(0), num(64), num(0, INOUT)])
    check("frame logger on", enabled[1].value, 0)
    records = b""
    deadline = time.monotonic() + 30
    while not records and time.monotonic() < deadline:
        answer = client.call(76, [num(4), num(0, OUT), raw(bytes(4 * FRAME_RECORD), OUT)], ">")
        if answer[1].value == 0:
            records = answer[5].data[:answer[4].value * FRAME_RECORD]
        else:
            time.sleep(0.01)
    if not records:
        failures.append("no frame records")
    for at in range(0, len(records), FRAME_RECORD):
        kind, length = struct.unpack(">H", records[at + 4:at + 6])[0], struct.unpack(">H", records[at + 32:at + 34])[0]
        if kind > 1 or not 16 <= length <= 1514:
            failures.append("frame record %d: type %d, length %d" % (at // FRAME_RECORD, kind, length))
    check("frame logger off", client.result(74, [num(0), num(0), num(0), num(enabled[6].value, INOUT)]), 0)

    # A slave-to-slave copy listed (both orders) and removed.
    check("copy set", client.result(107, [num(input_bits), num(output_bits), num(32)]), 0)
    for order in "<>":
        listed = client.call(120, [num(0), raw(b"", OUT, ARRAY32_SERVER), raw(b"", OUT, ARRAY32_SERVER),
                                   raw(b"", OUT, ARRAY32_SERVER), num(2, INOUT)], order)
        check("copies listed, order %s" % order, (listed[1].value, listed[7].value), (0, 1))
        # Only what the master filled comes back: one pair, 4 bytes each.
        check("copy, order %s" % order, [struct.unpack("<I", listed[n].data)[0] for n in (4, 5, 6)],
              [input_bits, output_bits, 32])
    check("copy removed", client.result(108, [num(input_bits), num(output_bits), num(32)]), 0)
    listed = client.call(120, [num(0), raw(b"", OUT, ARRAY32_SERVER), raw(b"", OUT, ARRAY32_SERVER),
                               raw(b"", OUT, ARRAY32_SERVER), num(2, INOUT)])
    check("no copies", listed[7].value, 0)

    # The identity words per position and per station address agree, read
    # with the cycle running.
    counted = client.call(22, [num(0, OUT)])
    check("slave count", (counted[1].value, counted[3].value), (0, 3))
    # With the cycle running, a frame answered after its receive time-out
    # (a loaded machine under a sanitizer) is lost: sent again then, as a
    # client would.
    def answered(code, params):
        for _ in range(3):
            answer = client.call(code, params)
            if answer[1].value != FRAME_RECV_TIMEOUT:
                break
        return answer

    stations = answered(57, [num(3), positions, num(0x0010), num(2), raw(bytes(6), OUT)])
    check("station addresses read", stations[1].value, 0)
    by_position = answered(24, [num(3), positions, num(16), num(8), raw(bytes(24), OUT)])
    by_station = answered(47, [num(3), raw(stations[7].data, IN, ARRAY16), num(16), num(8), raw(bytes(24), OUT)])
    check("EEPROM per position", by_position[1].value, 0)
    check("EEPROM per station address", (by_station[1].value, by_station[7].data), (0, by_position[7].data))
    if by_position[7].data == bytes(24):
        failures.append("no identity read")
    return check.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
