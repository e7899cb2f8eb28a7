"""The reference client against the proxy server (through ps_probe, natively
or under qemu-arm) over loopback TCP, table-driven:

1. Start: addresses and ports, a taken port, Stop with a silent client
   connected, Start again.
2. Control requests: state index out of range, the description and resource
   blobs against the client's own encoding, the send bounds and watchdog,
   ops that are no request.
3. Entering a state: rows of sizes, block lists and injected create
   failures with the answers and log lines they must give (refused sizes
   and records, ignored types, 10,000 blocks).
4. A second client replaces the first; hostile streams; 200 connect and
   disconnect cycles, some mid-request, after which threads, descriptors,
   host allocations and blocks are back at their baseline.

Usage: ps_client_test.py [emulator...] probe
"""

import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe_process as pp  # noqa: E402
import ps_client as ps  # noqa: E402
import sm_client as sm  # noqa: E402
from probe_process import TIMEOUT, check  # noqa: E402

# The probe's states, index order (Idle first), with their adapters' types.
STATES = [("Idle", []), ("Host", [4, 2, 5]), ("Second", [52, 2, 2]), ("L" * 64, [2]), ("Run", [90])]
HOST, RUN = 1, 4
ECHO = (90, 4, 8)
# (type, input record, output record) of the host state's adapters.
MOVE_ABSOLUTE, POWER, READ_POSITION = (4, 56, 12), (2, 7, 8), (5, 5, 16)


class Probe(pp.Probe):
    def stats(self):
        return [int(x) for x in self.ask("stats").split()]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def description_size():
    return len(ps.description(STATES))


def idle_answers(client):
    """The server is back in Idle: a description request is answered."""
    check(client.ask(ps.OP_DESCRIPTION, 0) == (ps.OP_DESCRIPTION, description_size()), "not back in Idle")


def test_start(probe):
    port = free_port()
    rows = [
        ("port 70000", "tcp://anyhost:70000", "16"),
        ("no tcp://", "anyhost:%d" % port, "16"),
        ("unparsable port", "tcp://anyhost:port", "16"),
        ("no host part", "tcp://:%d" % port, "16"),
        ("port 0", "tcp://anyhost:0", "16"),
        ("port -1", "tcp://anyhost:-1", "16"),
    ]
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen(1)
        rows.append(("taken port", "tcp://anyhost:%d" % taken.getsockname()[1], "8"))
        for text, address, code in rows:
            check(probe.ask("start " + address) == code, text)
    check(probe.ask("start tcp://anyhost:%d" % port) == "0", "a good address")
    check(probe.ask("start tcp://anyhost:%d" % port) == "1", "started twice")
    silent = ps.Client.open(port)
    # The server has taken it (it answers on connect... nothing): wait until
    # the connection is open, seen through its bounds.
    deadline = time.monotonic() + TIMEOUT
    while probe.ask("bounds") == "closed" and time.monotonic() < deadline:
        time.sleep(0.01)
    check(probe.ask("stop") == "0", "Stop with a silent client connected")
    check(silent.is_closed(), "the silent client's socket was closed")
    check(probe.ask("bounds") == "closed", "connection 0 closed by Stop")
    check(probe.ask("start tcp://anyhost:%d" % port) == "0", "Start again")
    client = ps.Client.open(port)
    idle_answers(client)
    client.close()
    # Octal as %i reads it: 0 prefix.
    check(probe.ask("stop") == "0", "stop")
    check(probe.ask("start tcp://anyhost:0%o" % port) == "0", "an octal port")
    client = ps.Client.open(port)
    idle_answers(client)
    client.close()
    return port


def test_control(probe, port):
    client = ps.Client.open(port)
    size = description_size()
    check(client.ask(ps.OP_ENTER, len(STATES)) == (0, 0), "index = state count")
    check(client.ask(ps.OP_ENTER, 0xFFFFFFFF) == (0, 0), "index far out")
    for value in (0, 7, size + 1):
        check(client.ask(ps.OP_DESCRIPTION, value) == (ps.OP_DESCRIPTION, size), "description size, value %d" % value)
    check(client.ask(ps.OP_DESCRIPTION, size) == (ps.OP_DESCRIPTION, size), "description with its size")
    check(client.frame_of(ps.STATES) == ps.description(STATES), "description blob = the client's encoding")
    check(ps.STATES not in client.bodies, "only one blob sent")

    check(probe.ask("objects 3") == "3", "three objects")
    check(client.ask(ps.OP_RESOURCES, 0) == (ps.OP_RESOURCES, 816), "resized to 2 x 136 per object")
    check(client.ask(ps.OP_RESOURCES, 5) == (ps.OP_RESOURCES, 816), "neither 0 nor the size")
    check(ps.RESOURCES not in client.bodies, "no records for a value that is neither 0 nor the size")
    check(client.ask(ps.OP_RESOURCES, 816) == (ps.OP_RESOURCES, 816), "records asked")
    blob = client.frame_of(ps.RESOURCES)
    check(len(blob) == 816, "816 bytes")
    records = ps.parse_resources(blob)
    check([r[0] for r in records] == sorted(r[0] for r in records) and len(records) == 3, records)
    check([(r[1], r[2], r[3]) for r in records] == [("object_%d" % i, 1000 + i, 0) for i in range(3)], records)
    check(not any(blob[3 * ps.RESOURCE_RECORD:]), "the rest is zero")

    for op, value in ((ps.OP_WATCHDOG, 250000), (ps.OP_LOWER, 2500), (ps.OP_UPPER, 250000)):
        check(client.ask(op, value) == (ps.OP_ANSWER, 0), "op %d" % op)
    check(probe.ask("bounds") == "2500 250000", "bounds of the connection changed")
    # Not requests: no answer, and the next request is answered first.
    for op in (0, 1, 8, 255, 0xFFFFFFFF):
        client.request(op, 0)
    idle_answers(client)
    check(not client.bodies, "nothing but the answers: %r" % client.bodies.keys())
    client.close()


def input_patch(size, words):
    """The patch that turns a zero input image of size bytes into one whose
    first words are words (the stop word first)."""
    total = sm.words_of(size)
    new = bytearray(4 * total)
    struct.pack_into("<%dI" % len(words), new, 0, *words)
    return sm.build_patch(bytes(4 * total), new)


def stop_state(client, input_size):
    """Sets the running state's stop word."""
    client.send(ps.FB_INPUT, input_patch(input_size, [1]))


def enter(probe, client, row):
    """Plays one state-entry row; returns the answers seen."""
    name, state, announced, entries, fail, answers, logs = row
    probe.drain_logs()
    if fail:
        probe.ask("failcreates %d" % fail)
    if announced is not None:
        client.send(ps.SIZES, ps.sizes(*announced))
    client.request(ps.OP_ENTER, state)
    seen = []
    while len(seen) < len(answers):
        answer = client.next_answer()
        seen.append(answer)
        if answer == (ps.OP_ANSWER, 0) and entries is not None:
            client.send(ps.FB_LIST, ps.block_list(entries))
        if answer[0] != ps.OP_ANSWER:
            break
    check(seen == answers, "%s: answers %r, expected %r" % (name, seen, answers))
    probe.expect_logs(logs)
    if entries is not None and seen[-1] == (ps.OP_ENTER, state):
        stop_state(client, announced[1])
    probe.ask("failcreates 0")
    # Back in Idle (the state has been finalised) before the next row.
    idle_answers(client)


def test_states(probe, port):
    client = ps.Client.open(port)
    good = [MOVE_ABSOLUTE, POWER, READ_POSITION]
    good_sizes = (36, 4 + 56 + 7 + 5, 12 + 8 + 16)
    entered = [(ps.OP_ANSWER, 0), (ps.OP_ENTER, HOST)]
    created = ["Start create Fb...\n", "Fb count = 3 \n", "Finish create Fb...\n",
               'Server switched into "Host" state\n']
    many = [POWER] * 10000
    too_many = [POWER] * 16385
    rows = [
        # name, state, sizes, list, failing creates, answers, log lines
        ("before sending sizes", HOST, None, None, 0, [(ps.OP_ENTER, HOST)],
         ['Requested "Host" state\n', 'Server switched into "Host" state\n']),
        ("a list of 25 bytes", HOST, (25, 60, 12), None, 0, [(0, 4)], ["fb_meta has invalid size. Expected: 24, actual: 25\n"]),
        ("a good list", HOST, good_sizes, good, 0, entered, created),
        ("an unknown type takes no room", HOST, (24, 60, 12), [(90, 100, 100), MOVE_ABSOLUTE], 0, entered,
         ["Fb with type 90 is ignored by state Host\n", "Finish create Fb...\n"]),
        ("input image does not match", HOST, (24, 60, 20), [MOVE_ABSOLUTE, POWER], 0, [(ps.OP_ANSWER, 0), (0, 4)],
         ["fb_input has invalid size. Expected: 60, actual: 67\n"]),
        ("output image does not match", HOST, (24, 67, 16), [MOVE_ABSOLUTE, POWER], 0, [(ps.OP_ANSWER, 0), (0, 4)],
         ["fb_output has invalid size. Expected: 16, actual: 20\n"]),
        ("MoveAbsolute with 4-byte records", HOST, (12, 8, 4), [(4, 4, 4)], 0, [(ps.OP_ANSWER, 0), (0, 4)],
         ["fb_input has invalid size. Expected: 56, actual: 4\n"]),
        ("an output record under its adapter's", HOST, (12, 60, 4), [(4, 56, 4)], 0, [(ps.OP_ANSWER, 0), (0, 4)],
         ["fb_output has invalid size. Expected: 12, actual: 4\n"]),
        ("padded records are taken", HOST, (24, 71, 24), [(4, 60, 16), POWER], 0, entered, ["Finish create Fb...\n"]),
        ("input image beyond what the list can need", HOST, (12, 61, 12), None, 0, [(0, 4)],
         ["fb_input has invalid size. Expected: 60, actual: 61\n"]),
        ("output image beyond what the list can need", HOST, (12, 60, 17), None, 0, [(0, 4)],
         ["fb_output has invalid size. Expected: 16, actual: 17\n"]),
        ("huge list size", HOST, (0xFFFFFFF0, 4, 0), None, 0, [(0, 4)],
         ["fb_meta has invalid size. Expected: 196608, actual: 4294967280\n"]),
        ("huge input image", HOST, (12, 0xFFFFFFF0, 12), None, 0, [(0, 4)],
         ["fb_input has invalid size. Expected: 60, actual: 4294967280\n"]),
        ("an input image without its stop word", HOST, (12, 0, 12), None, 0, [(0, 4)],
         ["fb_input has invalid size. Expected: 4, actual: 0\n"]),
        ("an adapter's create refuses", HOST, good_sizes, good, 1, [(ps.OP_ANSWER, 0), (0, 18)],
         ["Error create fb with adapter, code: 18\n"]),
        ("10,000 blocks", HOST, (12 * 10000, 4 + 7 * 10000, 8 * 10000), many, 0, entered,
         ["Fb count = 10000 \n", "Finish create Fb...\n"]),
        ("more blocks than a list may hold", HOST, (12 * 16385, 4 + 7 * 16385, 8 * 16385), None, 0, [(0, 4)],
         ["fb_meta has invalid size. Expected: 196608, actual: 196620\n"]),
        ("a 64-character name without a terminator", 3, None, None, 0, [(ps.OP_ENTER, 3)],
         ['Requested "%s" state\n' % ("L" * 64), 'Server switched into "%s" state\n' % ("L" * 64)]),
        ("Idle by index", 0, None, None, 0, [(ps.OP_ENTER, 0)], ['Server switched into "Idle" state\n']),
    ]
    for row in rows:
        enter(probe, client, row)
        check(probe.stats()[3] == 0, "%s: every block released" % row[0])
    # The watchdog bounds the wait for the list: with 1 µs a list that does
    # not come at once is refused with 5.
    check(client.ask(ps.OP_WATCHDOG, 1) == (ps.OP_ANSWER, 0), "watchdog 1 µs")
    client.send(ps.SIZES, ps.sizes(*good_sizes))
    check(client.ask(ps.OP_ENTER, HOST) == (ps.OP_ANSWER, 0), "list memory made")
    check(client.next_answer() == (0, 5), "no list within the watchdog")
    check(client.ask(ps.OP_WATCHDOG, 100000) == (ps.OP_ANSWER, 0), "watchdog back")
    idle_answers(client)
    client.close()


class Run:
    """A client that entered the probe's "Run" state with count echo blocks:
    it patches the input image (stop word, then one counter per block) and
    reads the output patches (per block its echoed counter and run count)."""

    def __init__(self, probe, client, count, watchdog=5000000):
        self.client, self.count = client, count
        check(client.ask(ps.OP_WATCHDOG, watchdog) == (ps.OP_ANSWER, 0), "watchdog")
        self.input = client.attach(sm.Memory(ps.FB_INPUT, sm.SEND_PATCH, 4 + 4 * count))
        self.output = client.attach(sm.Memory(ps.FB_OUTPUT, sm.RECEIVE_PATCH, 8 * count))
        self.messages = []
        client.send(ps.SIZES, ps.sizes(12 * count, 4 + 4 * count, 8 * count))
        client.request(ps.OP_ENTER, RUN)
        check(client.next_answer() == (ps.OP_ANSWER, 0), "list memory made")
        client.send(ps.FB_LIST, ps.block_list([ECHO] * count))
        check(client.next_answer() == (ps.OP_ENTER, RUN), "Run entered")

    def put(self, stop, counters):
        self.input.data[:] = struct.pack("<%dI" % (1 + self.count), stop, *counters)
        self.client.send(ps.FB_INPUT, sm.build_patch(self.input.shadow, self.input.data))
        self.input.shadow[:] = self.input.data

    def outputs(self):
        """(echoed counter, run count) per block, as last received."""
        words = struct.unpack("<%dI" % (2 * self.count), bytes(self.output.shadow))
        return list(zip(words[0::2], words[1::2]))

    def wait(self, predicate, text):
        deadline = time.monotonic() + TIMEOUT
        while not predicate(self.outputs()):
            if time.monotonic() > deadline:
                raise AssertionError("%s: outputs %r" % (text, self.outputs()[:4]))
            memory_id, body = self.client.receive()
            if memory_id == ps.MESSAGES:
                self.messages.append(body)


def parse_messages(body):
    """The records of one message-memory frame, checking that the memory is
    zero behind the last one."""
    records, at = [], 0
    while at + 72 <= len(body) and any(body[at:at + 72]):
        name = body[at:at + 64].split(b"\0")[0].decode()
        code, length = struct.unpack_from("<II", body, at + 64)
        records.append((name, code, bytes(body[at + 72:at + 72 + length])))
        at += 72 + length
    check(not any(body[at:]), "zero behind the last record")
    return records


def logs_with(probe, words):
    return [line for line in probe.drain_logs() if any(w in line for w in words)]


def silent_client(port, timeout=TIMEOUT):
    """A client with a small receive buffer, so that it stalls the server's
    sends soon once it stops reading."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    client = ps.Client(sock)
    client.sock.settimeout(timeout)
    client.bodies = {}
    return client


def test_run(probe, port):
    warm = ps.Client.open(port)
    idle_answers(warm)
    warm.close()
    fresh = ps.Client.open(port)
    idle_answers(fresh)
    fresh.close()
    baseline = settled_stats(probe)

    # Blocks run once per cycle with the inputs of the last delivered patch;
    # without a motion cycle time a fixed 1 ms period is used.
    probe.drain_logs()
    client = ps.Client.open(port)
    run = Run(probe, client, 3)
    run.put(0, [11, 22, 33])
    probe.expect_logs(["PsStateRun has no motion cycle time; a period of 1000 us is used.\n",
                       "PsStateRun was run with 1 ms cycle time.\n"])
    run.wait(lambda out: [c for c, _ in out] == [11, 22, 33], "counters echoed")
    check(len({r for _, r in run.outputs()}) == 1, "every block runs once per cycle: %r" % run.outputs())
    run.put(0, [12, 23, 34])
    run.wait(lambda out: [c for c, _ in out] == [12, 23, 34], "new counters echoed")

    # A change of the environment's cycle time takes effect at the next tick.
    for us, ms in ((2000, 2), (1000, 1)):
        check(probe.ask("cycle %d" % us) == "0", "cycle")
        probe.expect_logs(["PsStateRun cycle time was changed to %d ms.\n" % ms])
    check(probe.ask("cycle 0") == "0", "cycle")
    probe.expect_logs(["PsStateRun has no motion cycle time; a period of 1000 us is used.\n",
                       "PsStateRun cycle time was changed to 1 ms.\n"])

    # Messages posted during the run arrive in memory 9 in order, whole,
    # a frame zero behind its last record; 256-byte payloads are not cut.
    posted = [("first", 0x10000101, 10), ("second", 0x10000102, 256), ("", 0x10000103, 0)]
    posted += [("bulk%d" % i, 0x10000110 + i, 200 + i) for i in range(12)]
    for name, code, length in posted:
        check(probe.ask("post %x %d %s" % (code, length, name or "-")) == "1", "posted")
    expected = [(name or "-", code, bytes(i & 0xFF for i in range(length))) for name, code, length in posted]
    received = []
    deadline = time.monotonic() + TIMEOUT
    while len(received) < len(expected) and time.monotonic() < deadline:
        run.wait(lambda out: run.messages, "a message frame")
        for body in run.messages:
            check(len(body) == 496, "message memory is sent whole")
            received += parse_messages(body)
        run.messages = []
    check(received == expected, "messages %r" % [(n, hex(c), len(d)) for n, c, d in received])
    check(probe.ask("skipped") == "0", "nothing skipped")

    # A client that stops writing only: no watchdog; the blocks go on with
    # the last inputs.
    probe.drain_logs()
    runs = run.outputs()[0][1]
    run.wait(lambda out: out[0][1] > runs + 300, "blocks run on without inputs")
    check([c for c, _ in run.outputs()] == [12, 23, 34], "last inputs kept")
    check(not logs_with(probe, ["watchdog", "Ecat"]), "no watchdog")

    # Hostile frames while the state runs: a frame for another state's
    # block list and for ids no state has are read and dropped.
    client.send(ps.FB_LIST, bytes(36))
    client.sock.sendall(sm.frame(21, bytes(100)) + sm.frame(5, bytes(8)))
    run.put(0, [13, 24, 35])
    run.wait(lambda out: [c for c, _ in out] == [13, 24, 35], "still in step")

    # The stop word ends the state without a master release.
    run.put(1, [13, 24, 35])
    idle_answers(client)
    check(not logs_with(probe, ["watchdog", "Ecat", "Service"]), "stop word: no release")
    client.close()

    # A client that stops reading: the watchdog ends the state and the
    # release block runs; without the service it is not created, with a
    # registry object of that name that is no service the block fails.
    for service, line in ((None, "Service wasn't created.\n"),
                          ("ECATMQEL15", "QelFbEcatmqel15Release error: 0x0024.\n")):
        handle = int(probe.ask("service %s" % service)) if service else 0
        probe.drain_logs()
        client = silent_client(port)
        run = Run(probe, client, 1000, watchdog=100000)
        run.put(0, list(range(1000)))
        probe.expect_logs(["PS CommunicationProcessor watchdog timeout\n", line])
        client.close()
        fresh = ps.Client.open(port)
        idle_answers(fresh)
        fresh.close()
        if handle:
            check(probe.ask("unservice %d" % handle) == "0", "unservice")

    # A lying bitmap: the receiver ends ("Patch apply error" or a parse
    # error), the state runs on with the last inputs, and the next client
    # is served.
    probe.drain_logs()
    client = ps.Client.open(port)
    run = Run(probe, client, 3)
    bitmap = struct.pack("<I", 0b1111)
    client.send(ps.FB_INPUT, struct.pack("<I", 1) + bitmap + struct.pack("<I", 7))
    deadline = time.monotonic() + TIMEOUT
    while not any(line.startswith("Patch") for line in probe.drain_logs()):
        check(time.monotonic() < deadline, "the lying patch was refused")
        time.sleep(0.05)
    client.close()

    # Disconnects, a stop word racing the client's close, and a storm of
    # reconnects while states run.
    for i in range(30):
        client = ps.Client.open(port)
        run = Run(probe, client, 2)
        if i % 3 == 1:
            run.put(1, [0, 0])
        if i % 3 != 2:
            client.close()
    client.close()
    final = ps.Client.open(port)
    idle_answers(final)
    final.close()
    wait_for_stats(probe, baseline, "after the runs")


def settled_stats(probe):
    """The stats once they stop changing (a closed client's receiver ends
    a moment after the close)."""
    deadline = time.monotonic() + TIMEOUT
    baseline = probe.stats()
    while time.monotonic() < deadline:
        time.sleep(0.2)
        again = probe.stats()
        if again == baseline:
            break
        baseline = again
    return baseline


def wait_for_stats(probe, baseline, text):
    deadline = time.monotonic() + TIMEOUT
    while True:
        now = probe.stats()
        if now == baseline:
            return
        if time.monotonic() > deadline:
            raise AssertionError("%s: %r, baseline %r (threads, descriptors, allocations, blocks)" % (text, now, baseline))
        time.sleep(0.05)


def test_replacement_and_churn(probe, port):
    first = ps.Client.open(port)
    idle_answers(first)
    with_one = probe.stats()
    second = ps.Client.open(port)
    idle_answers(second)
    check(first.is_closed(), "the first client's socket was released")
    wait_for_stats(probe, with_one, "threads after a replacement")
    second.close()

    # A client that set an endless watchdog and left while the server waits
    # for its block list: the next client is still served (the wait looks at
    # the stop event between slices).
    stalled = ps.Client.open(port)
    check(stalled.ask(ps.OP_WATCHDOG, 0xFFFFFFFF) == (ps.OP_ANSWER, 0), "endless watchdog")
    stalled.send(ps.SIZES, ps.sizes(36, 72, 36))
    check(stalled.ask(ps.OP_ENTER, HOST) == (ps.OP_ANSWER, 0), "list memory made")
    fresh = ps.Client.open(port)
    idle_answers(fresh)
    check(stalled.is_closed(), "the stalled client was let go")
    check(fresh.ask(ps.OP_WATCHDOG, 100000) == (ps.OP_ANSWER, 0), "watchdog back")
    fresh.close()
    stalled.close()

    # Hostile streams: each is played on its own client, then a fresh client
    # must be served.
    hostile = [
        ("a truncated control record", sm.frame(ps.CONTROL_OUT, struct.pack("<I", 3))),
        ("a header without its body", struct.pack("<II", ps.CONTROL_OUT, 8)),
        ("half a header", b"\x0f\x00\x00"),
        ("a frame for a memory the server sends", sm.frame(ps.CONTROL_IN, ps.control(3, 0))),
        ("a frame for no memory", sm.frame(200, bytes(300))),
        ("a block list with no state entered", sm.frame(ps.FB_LIST, bytes(24))),
        ("an oversized frame for the sizes", sm.frame(ps.SIZES, bytes(4096))),
    ]
    for text, stream in hostile:
        client = ps.Client.open(port)
        client.sock.sendall(stream)
        client.close()
        fresh = ps.Client.open(port)
        idle_answers(fresh)
        fresh.close()

    # Baseline: one client has come and gone.
    client = ps.Client.open(port)
    idle_answers(client)
    client.close()
    baseline = settled_stats(probe)
    for i in range(200):
        client = ps.Client.open(port)
        kind = i % 4
        if kind == 0:
            idle_answers(client)
        elif kind == 1:
            client.sock.sendall(sm.frame(ps.CONTROL_OUT, ps.control(3, 0))[:5])
        elif kind == 2:
            # Gone while the server waits for the block list.
            client.send(ps.SIZES, ps.sizes(36, 72, 36))
            check(client.ask(ps.OP_ENTER, HOST) == (ps.OP_ANSWER, 0), "cycle %d: list memory" % i)
        else:
            # Gone right after asking for a blob.
            client.request(ps.OP_DESCRIPTION, description_size())
        client.close()
    final = ps.Client.open(port)
    idle_answers(final)
    final.close()
    wait_for_stats(probe, baseline, "after 200 cycles")
    return baseline


def main():
    probe = Probe(sys.argv[1:])
    port = test_start(probe)
    test_control(probe, port)
    test_states(probe, port)
    test_run(probe, port)
    baseline = test_replacement_and_churn(probe, port)
    check(probe.ask("stop") == "0", "stop")
    check(probe.ask("quit") == "quit", "quit")
    check(probe.proc.wait(timeout=TIMEOUT) == 0, "probe exit")
    print("proxy server: all rows passed; baseline threads %d, descriptors %d, host allocations %d, blocks %d"
          % tuple(baseline))


if __name__ == "__main__":
    main()
