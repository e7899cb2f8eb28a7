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
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from handlers_e2e import Checks, num, served_client  # noqa: E402

TEXT, BYTES = 17, 19
IN, OUT, INOUT = 1, 2, 3


def text(value):
    return (TEXT, IN, value.encode() + b"\0")


def started(client):
    return client.call(101, [num(0, OUT)])[3].value


def main(argv):
    port, task = int(argv[1]), argv[2]
    check = Checks()
    client = served_client(port, check)

    listed = client.call(116, [(BYTES, INOUT, bytes(600))])
    check("list result", listed[1].value, 0)
    names = [name.strip() for name in listed[3].data.split(b"\0")[0].decode().split(";")]
    check("task listed", task in names, True)
    check("unlisted task", client.result(45, [num(1), text("../x.so")]), 0x8002)
    check("listed task", client.result(45, [num(1), text(task)]), 0)

    check("not logging", started(client), 0)
    check("start logging", client.result(99, [num(0)]), 0)
    check("logging", started(client), 1)
    time.sleep(0.3)
    check("stop logging", client.result(100), 0)
    check("stopped", started(client), 0)

    return check.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
