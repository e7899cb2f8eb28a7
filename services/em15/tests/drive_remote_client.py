#!/usr/bin/env python3
"""A remote client beside the host's motion: reads the drive's target from
the outputs of the master the plug-in runs (code 15, GetOutputs) while the
host's cycle writes it, and asks to start a task (code 45), which the host's
command callback refuses.

usage: drive_remote_client.py PORT TARGET_OFFSET READS
       drive_remote_client.py PORT stop
Prints one line "target N" per read, then "refused 0xXXXX"; with "stop" it
stops the master's cyclic operation (code 21) instead. Exits 0 when every
call was answered as expected."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "rpcserver", "tests"))
from handlers_e2e import IN, OUT, Checks, num, raw, served_client  # noqa: E402

TEXT = 17
REFUSED = 0x8201


def main():
    check = Checks()
    if sys.argv[2] == "stop":
        check("StopCyclicOperation", served_client(int(sys.argv[1]), check).result(21), 0)
        return check.report()
    port, offset, reads = (int(a) for a in sys.argv[1:4])
    client = served_client(port, check)
    for _ in range(reads):
        answer = client.call(15, [num(offset), raw(bytes(4), OUT), num(4)])
        check("GetOutputs", answer[1].value, 0)
        print("target %d" % struct.unpack("<i", answer[4].data[:4])[0])
    refused = client.result(45, [num(1), (TEXT, IN, b"task.so\0")])
    check("StartTask refused by the host", refused, REFUSED)
    print("refused 0x%04X" % refused)
    sys.stdout.flush()
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
