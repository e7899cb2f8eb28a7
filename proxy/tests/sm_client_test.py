"""The reference client against the server's synchronised memory (through
sm_probe, natively or under qemu-arm) over loopback TCP.

1. Property rows: random word changes on patched memories of 1 to 300 words
   in both directions; after every frame the receiver's content equals the
   sender's last sent data, and the server's bytes on the wire equal the
   client's patch for the same change. Whole blocks and keep-alives too.
2. Hostile streams: each row is a stream, whether the client then closes,
   and the log line the server must print; the server stays sound (a last
   property round on a fresh connection, a clean exit).

Usage: sm_client_test.py [emulator...] probe
"""

import os
import random
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sm_client as sm  # noqa: E402
from probe_process import TIMEOUT, Probe, check  # noqa: E402



# Patched pairs: the client sends id 2i+1 (server kind 3), the server sends
# id 2i+2 (server kind 2). Sizes in words, 1 and 300 at the ends; the last
# pair has a byte size that is not a multiple of 4.
WORDS = [1, 2, 3, 7, 8, 9, 31, 33, 64, 100, 257, 300]
ODD_SIZE = 4 * 41 - 3
WHOLE_IN, WHOLE_OUT = 200, 201  # server receives 10 bytes, sends 7
HOSTILE_PATCH, HOSTILE_WHOLE = 210, 211


def sizes():
    pairs = [4 * w for w in WORDS] + [ODD_SIZE]
    return [(2 * i + 1, 2 * i + 2, size) for i, size in enumerate(pairs)]


def connect(probe):
    client = sm.Connection.connect(probe.port, lower_us=0, upper_us=100000)
    check(probe.ask("accept") == "0", "accept")
    check(probe.ask("bounds 0 100000") == "0", "bounds")
    for send_id, recv_id, size in sizes():
        client.attach(sm.Memory(send_id, sm.SEND_PATCH, size))
        client.attach(sm.Memory(recv_id, sm.RECEIVE_PATCH, size))
    client.attach(sm.Memory(WHOLE_IN, sm.SEND_WHOLE, 10))
    client.attach(sm.Memory(WHOLE_OUT, sm.RECEIVE_WHOLE, 7))
    return client


def change(rng, data):
    words = len(data) // 4
    count = rng.choice([1, 1, 2, 3, max(1, words // 10), rng.randint(1, words)])
    for i in rng.sample(range(words), min(count, words)):
        old = struct.unpack_from("<I", data, 4 * i)[0]
        struct.pack_into("<I", data, 4 * i, old ^ rng.randint(1, 0xFFFFFFFF))


def property_rounds(probe, client, rng, rounds, server_view):
    """server_view: what the server sent last per id (its shadow), kept up to
    date; a fresh client's copies start from it."""
    for send_id, recv_id, size in sizes():
        mirror = client.memories[recv_id]
        mirror.shadow[:] = server_view.get(recv_id, bytes(len(mirror.shadow)))
    for _ in range(rounds):
        for send_id, recv_id, size in sizes():
            # Client to server.
            memory = client.memories[send_id]
            change(rng, memory.data)
            check(client.set(memory, now_us=0) is not None, "client patch sent")
            answer = probe.ask("get %d 10000000" % send_id).split()
            check(answer[0] == "0", "get %d: %r" % (send_id, answer))
            check(bytes.fromhex(answer[1]) == bytes(memory.shadow[:size]),
                  "server copy of %d equals the client's last sent data" % send_id)
            # Server to client.
            mirror = client.memories[recv_id]
            new = bytearray(server_view.get(recv_id, bytes(len(mirror.data))))
            change(rng, new)
            if size % 4:
                new[size:] = bytes(len(new) - size)  # the server's data beyond size stays zero
            check(probe.ask("set %d %s" % (recv_id, new[:size].hex())) == "0", "server set %d" % recv_id)
            expected = sm.build_patch(server_view.get(recv_id, bytes(len(new))), new)
            got_id, body = client.receive()
            check(got_id == recv_id, "frame id %d, wanted %d" % (got_id, recv_id))
            check(body == expected, "server patch of %d (%d words) equals the client's:\n%s\n%s"
                  % (recv_id, len(new) // 4, body.hex(), expected.hex()))
            check(mirror.shadow == new, "client copy of %d equals the server's last sent data" % recv_id)
            server_view[recv_id] = bytes(new)


def whole_and_keep_alive(probe, client, server_view):
    whole = client.memories[WHOLE_IN]
    whole.data[:10] = b"0123456789"
    client.set(whole)
    check(probe.ask("get %d 10000000" % WHOLE_IN) == "0 " + b"0123456789".hex(), "whole block to the server")
    check(probe.ask("set %d %s" % (WHOLE_OUT, b"abcdefg".hex())) == "0", "whole set")
    check(client.receive() == (WHOLE_OUT, b"abcdefg"), "whole block from the server")
    # A keep-alive from the client wakes the server's Get with the same data.
    send_id = sizes()[0][0]
    client.sock.sendall(sm.frame(send_id, struct.pack("<I", sm.OP_NONE)))
    answer = probe.ask("get %d 10000000" % send_id).split()
    check(answer[0] == "0" and bytes.fromhex(answer[1]) == bytes(client.memories[send_id].shadow),
          "keep-alive wakes the server and changes nothing")
    # Unchanged data past the upper bound: the server sends an op-0 frame.
    recv_id = sizes()[0][1]
    check(probe.ask("bounds 0 0") == "0", "bounds")
    check(probe.ask("set %d %s" % (recv_id, server_view[recv_id].hex())) == "0", "set unchanged")
    check(client.receive() == (recv_id, struct.pack("<I", 0)), "keep-alive from the server")
    check(probe.ask("bounds 0 100000") == "0", "bounds")


def words(*values):
    return b"".join(struct.pack("<I", v) for v in values)


# (text, stream, close afterwards, the server's log lines in order)
HOSTILE = [
    ("op above 2", sm.frame(HOSTILE_PATCH, words(3, 0, 0, 0)), False, ["Patch parse error: 0x0018\n"]),
    ("op 2 of the wrong length", sm.frame(HOSTILE_PATCH, words(2, 1, 2)), False,
     ["Received patch size [12] mismatch.\n", "Patch parse error: 0x0017\n"]),
    ("body shorter than 4", sm.frame(HOSTILE_PATCH, b"\x01\x00"), False, ["Patch parse error: 0x0017\n"]),
    ("op 1 short of its values", sm.frame(HOSTILE_PATCH, words(1, 0x7, 0x55)), False,
     ["Patch parse error: 0x0017\n"]),
    ("L = 2^32 - 1 on a patched id", sm.frame(HOSTILE_PATCH, words(1), 0xFFFFFFFF), True,
     ["Patch parse error: 0x0017\n"]),
    ("L = 2^32 - 1 on an attached whole id", sm.frame(HOSTILE_WHOLE, bytes(3000), 0xFFFFFFFF), True,
     ["Recieve rest error: 0\n"]),
    ("L = 2^32 - 1 on an unattached id", sm.frame(99, bytes(3000), 0xFFFFFFFF), True,
     ["Recieve rest error: 0\n"]),
    ("dropped mid-header", b"\x01\x02\x00", True, ["Recieve header error: 0\n"]),
    ("dropped mid-body", sm.frame(HOSTILE_PATCH, words(1, 1), 12), True, ["Recieve body error: 0\n"]),
]


def hostile_rows(probe):
    for text, stream, close_after, lines in HOSTILE:
        client = connect(probe)
        good = words(1, 0x2, 0xC0FFEE)
        client.sock.sendall(sm.frame(HOSTILE_PATCH, good))
        expect = bytes(words(0, 0xC0FFEE, 0))
        check(probe.ask("get %d 10000000" % HOSTILE_PATCH) == "0 " + expect.hex(), text + ": good frame")
        probe.drain_logs()
        client.sock.sendall(stream)
        if close_after:
            client.sock.shutdown(socket.SHUT_WR)
        for line in lines:
            probe.expect_logs([line])
        check(probe.ask("get %d 0" % HOSTILE_PATCH) == "15 " + expect.hex(),
              text + ": nothing new, the last good content kept")
        client.close()
        print("hostile row passed: " + text)


def main():
    probe = Probe(sys.argv[1:], announces_port=True)
    for send_id, recv_id, size in sizes():
        check(probe.ask("mem %d %d %d" % (send_id, sm.RECEIVE_PATCH, size)) == "0", "mem")
        check(probe.ask("mem %d %d %d" % (recv_id, sm.SEND_PATCH, size)) == "0", "mem")
    for memory_id, kind, size in [(WHOLE_IN, sm.RECEIVE_WHOLE, 10), (WHOLE_OUT, sm.SEND_WHOLE, 7),
                                  (HOSTILE_PATCH, sm.RECEIVE_PATCH, 12), (HOSTILE_WHOLE, sm.RECEIVE_WHOLE, 8)]:
        check(probe.ask("mem %d %d %d" % (memory_id, kind, size)) == "0", "mem")
    rng = random.Random(109)

    client = connect(probe)
    view = {}
    property_rounds(probe, client, rng, 8, view)
    whole_and_keep_alive(probe, client, view)
    client.close()
    print("property rounds passed")

    hostile_rows(probe)

    # Still sound: a fresh connection carries patches both ways again (the
    # server's patched memories keep their shadows, so start from them).
    client = connect(probe)
    for send_id, recv_id, size in sizes():
        answer = probe.ask("get %d 0" % send_id).split()
        client.memories[send_id].shadow[:size] = bytes.fromhex(answer[1])
        client.memories[send_id].data[:] = client.memories[send_id].shadow
    property_rounds(probe, client, rng, 1, view)
    client.close()
    check(probe.ask("quit") == "quit", "quit")
    check(probe.proc.wait(timeout=TIMEOUT) == 0, "the server exits cleanly")
    print("server sound after the hostile rows")


if __name__ == "__main__":
    main()
