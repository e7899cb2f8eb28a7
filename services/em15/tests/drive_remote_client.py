#!/usr/bin/env python3
"""A remote client beside the host's motion, on the server that shares the
master the plug-in runs.

usage: drive_remote_client.py PORT reads TARGET_OFFSET READS
       drive_remote_client.py PORT watchdog SECONDS
       drive_remote_client.py PORT task LIBRARY SECONDS
       drive_remote_client.py PORT stop

reads: the sizes of the process image (code 12, "sizes IN OUT"), then READS
times the drive's target from the outputs while the host's cycle writes it,
once with code 15 (GetOutputs, "target N") and once from the copy of the
whole output image (code 40, StartWriteOutputs, "copy N"); then a task
start (code 45), which the host's command callback refuses ("refused
0xXXXX").
watchdog: the master's output watchdog on at 200 ms (code 78), then only
reads of the outputs (codes 15, 40 and 12) for SECONDS ("polls N"): they
must not keep it alive.
task: the task LIBRARY started (code 45), which takes the master's control
task hook; after SECONDS it is removed again ("task ran").
stop: the master's cyclic operation stopped (code 21).
Exits 0 when every call was answered as expected."""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "rpcserver", "tests"))
from handlers_e2e import IN, OUT, Checks, num, raw, served_client  # noqa: E402

TEXT, BYTES, SERVER_ARRAY = 17, 19, 0x100
REFUSED = 0x8201


def sizes(client, check):
    answer = client.call(12, [num(0, OUT), num(0, OUT)])
    check("GetProcessImageSize", answer[1].value, 0)
    return answer[3].value, answer[4].value


def target(client, check, offset):
    answer = client.call(15, [num(offset), raw(bytes(4), OUT), num(4)])
    check("GetOutputs", answer[1].value, 0)
    return struct.unpack("<i", answer[4].data[:4])[0]


def copy(client, check, offset):
    answer = client.call(40, [raw(b"", OUT, BYTES | SERVER_ARRAY), num(0, OUT)])
    if not check("StartWriteOutputs", (answer[1].value, answer[4].value > offset + 3), (0, True)):
        return None
    return struct.unpack("<i", answer[3].data[offset:offset + 4])[0]


def main():
    check = Checks()
    client = served_client(int(sys.argv[1]), check)
    mode = sys.argv[2]
    if mode == "stop":
        check("StopCyclicOperation", client.result(21), 0)
    elif mode == "reads":
        offset, reads = int(sys.argv[3]), int(sys.argv[4])
        print("sizes %d %d" % sizes(client, check))
        for _ in range(reads):
            print("target %d" % target(client, check, offset))
            print("copy %s" % copy(client, check, offset))
        refused = client.result(45, [num(1), (TEXT, IN, b"task.so\0")])
        check("StartTask refused by the host", refused, REFUSED)
        print("refused 0x%04X" % refused)
    elif mode == "watchdog":
        check("watchdog on", client.result(78, [num(1), num(200)]), 0)
        polls, deadline = 0, time.monotonic() + float(sys.argv[3])
        while time.monotonic() < deadline:
            target(client, check, 0)
            copy(client, check, 0)
            sizes(client, check)
            polls += 1
        print("polls %d" % polls)
    elif mode == "task":
        library = sys.argv[3].encode()
        check("task started", client.result(45, [num(1), (TEXT, IN, library + b"\0")]), 0)
        time.sleep(float(sys.argv[4]))
        check("task removed", client.result(45, [num(0), (TEXT, IN, b"\0")]), 0)
        print("task ran")
    else:
        check("mode", mode, "reads, watchdog, task or stop")
    sys.stdout.flush()
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
