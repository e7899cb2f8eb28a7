#!/usr/bin/env python3
"""Wire oracle: hand-made channel messages against the stand-in broker,
answers checked byte by byte.

usage: wire_oracle.py [EMULATOR ARGS...] BROKER
"""
import select
import socket
import struct
import subprocess
import sys

TIMEOUT = 5.0


def start_broker(command):
    broker = subprocess.Popen(command + ["0"], stdout=subprocess.PIPE)
    ready, _, _ = select.select([broker.stdout], [], [], 20.0)
    if not ready:
        broker.kill()
        sys.exit("broker did not print its port")
    return broker, int(broker.stdout.readline())


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    sock.settimeout(TIMEOUT)
    return sock


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def expect(what, got, wanted):
    if got != wanted:
        sys.exit("%s: got %s, wanted %s" % (what, got.hex(), wanted.hex()))


def expect_closed(what, sock):
    try:
        rest = sock.recv(1)
    except ConnectionResetError:
        rest = b""
    expect(what + " (connection closed)", rest, b"")


def header(kind, client, sequence, length):
    return struct.pack("<BBHI", kind, client, sequence, length)


def record(code, instance, name=b"", value=b""):
    return struct.pack("<II", code, instance) + name.ljust(256, b"\0") + value.ljust(256, b"\0")


def hand_shake(sock, wanted_id):
    sock.sendall(bytes([0x11, 0, 0, 0]))
    expect("connect reply", read_exact(sock, 8), bytes([0x12, wanted_id, 0, 0, 0, 0, 0, 0]))


def main():
    broker, port = start_broker(sys.argv[1:])
    try:
        a = connect(port)
        hand_shake(a, 2)

        register = record(1, 0, struct.pack("<I", 1))
        a.sendall(header(0x40, 2, 1, len(register)) + register)
        expect("register reply", read_exact(a, 8 + 520), header(0x40, 2, 1, 520) + record(8, 1))

        get = record(12, 1, b"CHANNEL_ID")
        a.sendall(header(0x40, 2, 2, len(get)) + get)
        expect("get reply", read_exact(a, 8 + 520), header(0x40, 2, 2, 520) + record(13, 1, b"CHANNEL_ID", b"1"))

        bind = record(3, 1, b"NIC:qel_eth0")
        a.sendall(header(0x40, 2, 3, len(bind)) + bind + header(0x40, 2, 4, len(bind)) + bind)
        expect("bind reply", read_exact(a, 8 + 520), header(0x40, 2, 3, 520) + record(3, 1, b"NIC:qel_eth0"))
        expect("second bind reply", read_exact(a, 8 + 520),
               header(0x40, 2, 4, 520) + record(9, 1, struct.pack("<I", 0x803F)))

        # Messages the broker cannot frame: it drops that client only.
        client_id = 3
        for what, message in (
                ("8185-byte data", header(0x40, client_id, 1, 8185) + bytes(8185)),
                ("type 0x33", bytes([0x33, 0, 0, 0])),
                ("length 9000", header(0x40, client_id, 1, 9000) + bytes(9000)),
                ("length 0xFFFFFFFF", header(0x40, client_id, 1, 0xFFFFFFFF) + bytes(64))):
            other = connect(port)
            hand_shake(other, client_id)
            client_id += 1
            try:
                other.sendall(message)
            except (BrokenPipeError, ConnectionResetError):
                pass
            expect_closed(what, other)
            other.close()

        # The first client is still served.
        get = record(12, 1, b"MISSING")
        a.sendall(header(0x40, 2, 5, len(get)) + get)
        expect("missing property", read_exact(a, 8 + 520),
               header(0x40, 2, 5, 520) + record(9, 1, struct.pack("<I", 0x8805)))
        a.sendall(bytes([0x21, 2, 0, 0]))
        a.close()
    finally:
        broker.terminate()
        try:
            broker.wait(timeout=10)
        except subprocess.TimeoutExpired:
            broker.kill()
    print("wire oracle: all answers as expected")


if __name__ == "__main__":
    main()
