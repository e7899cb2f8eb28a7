#!/usr/bin/env python3
"""An ETG.8200 mailbox gateway client, written from the frame format alone:
an EtherCAT frame of type 5 with one CoE mailbox, over UDP or TCP.

    etg8200_client.py udp|tcp PORT STATION INDEX SUBINDEX VALUE

Downloads the 4-byte VALUE to the object (expedited SDO), uploads it again
and checks every answer: the frame header's type and length, the mailbox
length, the SDO command, index, subindex and data. Exit 0 when all holds,
1 with the reason otherwise."""
import socket
import struct
import sys

TIMEOUT_S = 10


def frame(station, counter, command, index, subindex, data=0):
    coe = struct.pack("<HBHBI", 0x2000, command, index, subindex, data)
    mailbox = struct.pack("<HHBB", len(coe), station, 0, counter << 4 | 3) + coe
    return struct.pack("<H", 5 << 12 | len(mailbox)) + mailbox


def check(answer, command, index, subindex, data=None):
    if len(answer) < 18:
        raise ValueError("answer of %d bytes" % len(answer))
    header, length = struct.unpack_from("<HH", answer)
    if header >> 12 != 5 or header & 0x7FF != len(answer) - 2:
        raise ValueError("frame header 0x%04x for %d bytes" % (header, len(answer)))
    if length + 8 != len(answer):
        raise ValueError("mailbox length %d" % length)
    service, got, got_index, got_sub, got_data = struct.unpack_from("<HBHBI", answer, 8)
    if service >> 12 != 3 or got != command or got_index != index or got_sub != subindex:
        raise ValueError("SDO answer %02x %04x:%d" % (got, got_index, got_sub))
    if data is not None and got_data != data:
        raise ValueError("data 0x%08x" % got_data)


class Udp:
    def __init__(self, port):
        self.port = port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(TIMEOUT_S)

    def exchange(self, request):
        self.sock.sendto(request, ("127.0.0.1", self.port))
        return self.sock.recv(2048)


class Tcp:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), TIMEOUT_S)
        self.pending = b""

    def exchange(self, request):
        self.sock.sendall(request)
        while True:
            if len(self.pending) >= 2:
                length = 2 + (struct.unpack_from("<H", self.pending)[0] & 0x7FF)
                if len(self.pending) >= length:
                    answer, self.pending = self.pending[:length], self.pending[length:]
                    return answer
            chunk = self.sock.recv(2048)
            if not chunk:
                raise ValueError("connection closed")
            self.pending += chunk


def main():
    kind, port, station, index, subindex, value = sys.argv[1:7]
    port, station, index, subindex, value = int(port), int(station), int(index, 0), int(subindex), int(value, 0)
    client = Udp(port) if kind == "udp" else Tcp(port)
    check(client.exchange(frame(station, 1, 0x23, index, subindex, value)), 0x60, index, subindex)
    check(client.exchange(frame(station, 2, 0x40, index, subindex)), 0x43, index, subindex, value)
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except (OSError, ValueError) as error:
        print(error)
        sys.exit(1)
