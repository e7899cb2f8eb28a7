#!/usr/bin/env python3
"""A remote client's whole conversation with the server, over TCP on
loopback, every answer checked. The same script runs against a server that
serves the master its host runs ("hosted": the host connected, loaded and
started it) and against one that owns its master ("owned": this client
brings it up and takes it down). The ENI is the three slaves exchanging
process data; the segment's counter application answers each cycle with a
counter and the checksum (FNV-1a) of the outputs it applied.

The mailbox ENI (a CoE/FoE gateway, a drive with the test's dictionary, two
I/O slaves) runs the mailbox steps instead of the process image's. A
feature set without SoE, AoE or the mailbox bridge (ECAT_E2E_FEATURES)
answers those protocols with their "not supported" codes, and its gateway
drops every request unanswered.

Alongside the process image, hostile clients work the same server: a flood
of pipelined requests, a request sent one byte per 10 ms, a client that
never reads, the fuzz corpus's bodies, and a UDP sender to the gateway with
lying lengths. The steps still pass; the host's resident size stays within
a bound; the master's cycle statistics (code 5) are reported.

usage: remote_client_e2e.py PORT GATEWAY_PORT HOST_PID RESIDENT_BOUND MODE ENI SLAVES STEPS ROUNDS TASK PATTERN
                           FOLDER
  RESIDENT_BOUND: KiB the host's resident size may grow under the hostile
  clients (0: not judged, as under ASan, whose quarantine grows it and
  whose leak check judges instead);
  STEPS: "image" (process image, forced bit, frame logger, task),
  "link" (process image and forced bit), "mailbox" (SDO, SoE, AoE, gateway, FoE) or
  "soak";
  ROUNDS: write/read rounds of the process-image step (two commands each,
  one job-thread pass of 1 ms per command); for the soak its seconds;
  TASK: the task library the server's list allows, whose task writes
  PATTERN into the outputs each cycle;
  FOLDER: the master's folder, where the data log is written.
Exits 0 when every check held."""
import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from handlers_e2e import ARRAY16, IN, INOUT, OUT, Checks, Client, num, raw, served_client  # noqa: E402
from mailbox_e2e import VALUES, WRITTEN, coe_and_dictionary  # noqa: E402
import wire_codec as wc  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
import etg8200_client as etg  # noqa: E402
import emlog2pcap  # noqa: E402
import subprocess  # noqa: E402

# Seeds whose commands read only (the others would write the outputs, lock
# the master or request states under the scripted client).
READ_ONLY_SEEDS = ("code11_states", "code120_connections", "code24_eeprom", "code27_snapshot", "code36_entry",
                   "code43_be", "code60_version", "code73_diagnostics", "code76_frames_be", "code82_emergency",
                   "code88_shadow", "code98_time")
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "seeds", "ecatmrpc_dispatch_fuzz")
FLOOD_BATCHES, CORPUS_BODIES = 16, 300
# The data log's run, and the cycles it may miss at its edges; the master's
# report of frames written over before the logger took them (a warning of
# the master's location in its trace ring).
LOG_MS, LOG_EDGES = 500, 5
LOG_OVERFLOW, WARNING, AT_MASTER = "Data logger: buffer overflow detected.", 2, 32
LRW = 12
LRW_COUNTER = 14 + 2 + 10 + 8  # Ethernet, EtherCAT and datagram headers; the outputs (8 bytes)

WIDE, TEXT, ARRAY32, BYTES, SERVER_ARRAY = 18, 17, 21, 19, 0x100
OPERATIONAL = 8
# Process-image places (bytes) of the ENI: the in-out slave's 32-bit output
# pattern, its inputs (counter, checksum).
OUTPUTS, INPUTS = 26, 34
# The mailbox ENI's slaves and results.
GATEWAY, DRIVE_ADDRESS = 0, 1002
# The drive's objects that the host makes answer 300 ms late.
SLOW, REACTOR_SLOW = 0x4200, 0x3000
COE_ABORTED, QUEUED, TRY_AGAIN = 0x8019, 7, 9
FOE_READ, FOE_WRITE, FOE_NOWAIT = 1, 2, 4
# What a feature set without a protocol answers for it.
SOE_NOT_SUPPORTED, AOE_NOT_SUPPORTED = 0x8310, 0x8303
# The drive's SoE IDN (the overlay's 10000), and its AoE address.
IDN_VALUE = struct.pack("<I", 10000)
NET_ID, SERVER_PORT, CLIENT_PORT, ADS_READ, SDO_GROUP = bytes([5, 1, 2, 3, 1, 1]) + bytes(2), 0x1000, 0x8000, 2, 0xF302
FILE_BYTES = 64 * 1024
# How long a request the gateway drops is waited for.
SILENT_S = 1.5
FRAME_RECORD = 74
# A pattern written goes out with the next cycle's frame and comes back in
# the checksum of the frame after. A read is stale when a newer pattern was
# written more than this many bus cycles (the slave's counter) before it.
# The host sets ECATMRPC_JUDGE_STALE=0 (counted and reported, not judged)
# where the master's outputs are known to lag by tens of cycles (the
# slowness of ThreadSanitizer and of the emulator).
STALE_CYCLES = 8
JUDGE_STALE = os.environ.get("ECATMRPC_JUDGE_STALE", "1") != "0"
# A machine whose CPUs stall (virtual CPUs held up for up to 100 ms, often
# all at once) can keep the thread that publishes a write from running for
# more than STALE_CYCLES cycles while the bus cycle goes on: staleness cannot
# be bounded across such a stall. A read stale by more is judged only when
# no stall was seen from shortly before the write it missed (BACKLOG_S) to
# its answer (a sleeper woken STALL_S late, or a round trip that long);
# otherwise it is counted and reported as stale across a stall. The order
# of the patterns read is judged always.
STALL_S = STALE_CYCLES * 0.001
# A stall of the bus or of the segment's thread shortly before a write also
# counts: the frames queued during it are worked off after it in a burst,
# each applying outputs built before the write, while the slave's counter
# runs on (seen: 64 cycles stale, one queue's depth).
BACKLOG_S = 0.2


class StallWatch:
    """On each CPU this process may use, a thread sleeping 1 ms at a time
    notes every wake-up later than STALL_S: the spans in which some CPU
    stalled (the server's threads may run on any of them)."""

    def __init__(self):
        self.spans = []
        self.lock = threading.Lock()
        self.stop = False
        self.threads = [threading.Thread(target=self.run, args=(cpu,), daemon=True)
                        for cpu in sorted(os.sched_getaffinity(0))]
        for thread in self.threads:
            thread.start()

    def run(self, cpu):
        os.sched_setaffinity(0, {cpu})  # this thread only
        before = time.monotonic()
        while not self.stop:
            time.sleep(0.001)
            now = time.monotonic()
            if now - before > STALL_S:
                with self.lock:
                    self.spans.append((before, now))
            before = now

    def note(self, start, end):
        with self.lock:
            self.spans.append((start, end))

    def between(self, start, end):
        with self.lock:
            return any(a < end and b > start for a, b in self.spans)

    def close(self):
        self.stop = True
        for thread in self.threads:
            thread.join()
NOT_OWNED_REFUSALS = {
    # What the host's running master answers to a second bring-up.
    3: 0x8009,   # connect: connected already
    20: 0x802F,  # start: started already
}


def has_feature(name):
    """The run's master was built with the feature (all when none is named)."""
    features = os.environ.get("ECAT_E2E_FEATURES")
    return features is None or name in features.split(",")


def checksum(data):
    value = 0x811C9DC5
    for b in data:
        value = ((value ^ b) * 0x01000193) & 0xFFFFFFFF
    return value


def pattern(round_number):
    """The round's number under a tag: a mix of two successive patterns is
    one of them or one of a round long past (stale), and a foreign or
    partial value none."""
    return struct.pack("<I", 0xA5000000 | round_number)


def logged_cycles(records):
    """(counters, cycles, lost) of a data log's records (stamp, frame,
    sent): the in-out slave's counter in each answered LRW, in log order;
    the cycles from the first to the last; and the most LRW answers that
    any point of the log holds beyond the sent LRWs before it. Answers come
    in the order their frames went, however late (a starved receive thread
    takes a burst of them long after), so each has its sent record before
    it, but for answers to frames sent before the log started: those before
    its first sent LRW are not counted. An answer dropped on the way back
    (the segment's driver drops answers it has no room for while its thread
    is starved) leaves a sent record over, which loses nothing of the
    log. Reported, not judged: frames sent just before the log started
    have their answers logged after its first send when the receive thread
    stalls there (23 seen under qemu-arm beside other work), and nothing in
    an answer tells them apart. A logger that lost records loses them in
    both directions, which the answered cycles show."""
    counters, sent_count, answers, lost = [], 0, 0, 0
    for _, frame, sent in records:
        if len(frame) < LRW_COUNTER + 18 or frame[16] != LRW:
            continue
        if sent:
            sent_count += 1
            continue
        if sent_count != 0:
            answers += 1
            lost = max(lost, answers - sent_count)
        if frame[LRW_COUNTER + 16:LRW_COUNTER + 18] != b"\0\0":
            counters.append(struct.unpack_from("<I", frame, LRW_COUNTER)[0])
    cycles = counters[-1] - counters[0] + 1 if counters else 0
    return counters, cycles, lost


class Conversation:
    def __init__(self, port, mode, eni, slaves):
        self.client = Client(port)
        self.mode, self.eni, self.slaves = mode, eni, slaves
        self.image = False  # set by the process-image step
        self.check = Checks()
        self.failures = self.check.failures

    def inputs(self):
        """(counter, checksum) of the in-out slave."""
        answer = self.client.call(13, [num(INPUTS), raw(bytes(8), OUT), num(8)])
        return struct.unpack("<II", answer[4].data[:8])

    def write(self, data, by_variable=False):
        if by_variable:  # code 18: a 32-bit variable by bit offset and size
            return self.client.result(18, [num(32), num(OUTPUTS * 8), num(struct.unpack("<I", data)[0])])
        return self.client.result(16, [num(OUTPUTS), raw(data, OUT), raw(b"\xff" * 4, OUT), num(4)])

    def wait_checksum(self, want, what, seconds=30):
        deadline = time.monotonic() + seconds
        got = None
        while time.monotonic() < deadline:
            got = self.inputs()[1]
            if got == want:
                return True
        self.failures.append("%s: checksum %#x, expected %#x" % (what, got or 0, want))
        return False

    # ---- 1. start-up

    def start_up(self):
        c = self.client
        version = c.call(60, [num(0, OUT), num(0, OUT)], master=False)
        self.check("version result", version[1].value, 0)
        if version[2].value == 0:
            self.failures.append("version 0")
        created = c.call(0)
        self.check("master", created[1].value, 0)
        c.index = created[2].value
        adapter = "sim".encode("utf-16-le") + b"\0\0"
        connect = c.result(3, [num(0), raw(adapter, IN, WIDE), raw(b"x\0", IN, TEXT), raw(b"\0\0", IN, WIDE)])
        if self.mode == "owned":
            self.check("connect", connect, 0)
            eni = open(self.eni, "rb").read()
            cookie = 0
            for at in range(0, len(eni), 1000):
                piece = eni[at:at + 1000]
                last = 1 if at + len(piece) == len(eni) else 0
                answer = c.call(1, [raw(piece, IN), num(last), num(0), num(0), num(cookie, INOUT)])
                self.check("load at %d" % at, answer[1].value, 0)
                cookie = answer[7].value
            self.check("start", c.result(20, [num(1000), num(1000)]), 0)
        else:
            self.check("connect the host's master", connect, NOT_OWNED_REFUSALS[3])
            self.check("start the host's master", c.result(20, [num(1000), num(1000)]), NOT_OWNED_REFUSALS[20])
        self.check("request Operational", c.result(7, [num(OPERATIONAL)]), 0)
        state, polls = 0, 0
        while state != OPERATIONAL and polls < 3000:  # a bound only a hung transition reaches
            state = c.call(8, [num(0, OUT)])[3].value
            polls += 1
        self.check("master state after %d polls" % polls, state, OPERATIONAL)
        # (A slave whose watchdog a starved stretch let fire comes back.)
        n, all_operational = self.slaves, bytes([OPERATIONAL] * self.slaves)
        for polls in range(3000):
            states = c.call(37, [num(n), raw(struct.pack("<%dH" % n, *range(n)), IN, ARRAY16), raw(bytes(n), OUT)])
            if states[1].value != 0 or states[5].data == all_operational:
                break
        self.check("slave states after %d polls" % polls, (states[1].value, states[5].data), (0, all_operational))

    # ---- 2. process image

    def process_image(self, rounds, load=None):
        """Each round writes the next pattern (code 16, every fourth by code
        18) and reads the inputs (13) in one send: every checksum read is
        that of a pattern written, stale by at most STALE_CYCLES cycles,
        never older than one read before, or the safe outputs' (before the first
        pattern came back, or while a starved machine let the slave's
        process-data watchdog fire: counted); the counter never goes back;
        the last pattern comes back. load() runs at the half; the checks
        hold under it too. Where the host has staleness only counted
        (JUDGE_STALE off), a read stale by more cycles is counted and
        reported instead, throughout; so is one across a stall of this
        machine (see STALL_S)."""
        self.image = True
        written = {}  # checksum -> round
        counters = []  # the counter read in each round
        sent_at = []  # when each round's write went out
        stale_counted, stale_stalled = [], []
        stalls = StallWatch()
        try:
            self.image_rounds(rounds, load, written, counters, sent_at, stalls, stale_counted, stale_stalled)
        finally:
            stalls.close()

    def image_rounds(self, rounds, load, written, counters, sent_at, stalls, stale_counted, stale_stalled):
        c = self.client
        newest_seen, last_counter, lags, safe, safe_reads = -1, 0, [], checksum(bytes(4)), 0
        for r in range(rounds):
            if load is not None and r == rounds // 2:
                load()
            data = pattern(r)
            written[checksum(data)] = r
            if r % 4 == 3:
                request = c.frame(18, [num(32), num(OUTPUTS * 8), num(struct.unpack("<I", data)[0])])
            else:
                request = c.frame(16, [num(OUTPUTS), raw(data, OUT), raw(b"\xff" * 4, OUT), num(4)])
            request += c.frame(13, [num(INPUTS), raw(bytes(8), OUT), num(8)])
            sent_at.append(time.monotonic())
            c.sock.sendall(request)
            _, wrote = c.answer()
            _, read = c.answer()
            answered = time.monotonic()
            if answered - sent_at[-1] > STALL_S:
                stalls.note(sent_at[-1], answered)
            if not self.check("write in round %d" % r, (wrote[1].value, read[1].value), (0, 0)):
                return
            counter, sum_ = struct.unpack("<II", read[4].data[:8])
            if counter < last_counter:
                self.failures.append("counter back in round %d: %d after %d" % (r, counter, last_counter))
            last_counter = counter
            counters.append(counter)
            if sum_ in written:
                w = written[sum_]
                # The next pattern was written before round w + 1's read:
                # at least this many cycles ago.
                stale = counter - counters[w + 1] if w < r else 0
                if stale > STALE_CYCLES and not JUDGE_STALE and w >= newest_seen:
                    stale_counted.append(stale)
                elif (stale > STALE_CYCLES and w >= newest_seen and
                      stalls.between(sent_at[w + 1] - BACKLOG_S, answered)):
                    stale_stalled.append(stale)
                elif stale > STALE_CYCLES or w < newest_seen:
                    self.failures.append("round %d (cycle %d): pattern of round %d (a newer one by cycle %d), "
                                         "newest read %d" % (r, counter, w, counters[w + 1], newest_seen))
                    return
                newest_seen = w
                lags.append(stale)
            elif sum_ == safe:
                safe_reads += 1 if newest_seen >= 0 else 0
            else:
                self.failures.append("round %d: checksum %#x of no pattern written" % (r, sum_))
                return
        if not lags:
            self.failures.append("no pattern came back")
            return
        self.wait_checksum(checksum(pattern(rounds - 1)), "the last pattern")
        print("process image: %d rounds up to cycle %d; read stale by min/avg/max %d/%.1f/%d cycles; "
              "safe outputs read %d times; %d reads stale by more than %d cycles counted, not judged (at most %d); "
              "%d stale across a stall of this machine, not judged (at most %d)" %
              (rounds, last_counter, min(lags), sum(lags) / len(lags), max(lags), safe_reads, len(stale_counted),
               STALE_CYCLES, max(stale_counted, default=0), len(stale_stalled), max(stale_stalled, default=0)))

    def force_bit(self):
        """Code 85 forces bit 0 of the output pattern to 1 over what the
        client writes; code 86 releases it."""
        base = b"\x10\x20\x30\x40"
        self.check("write for the force", self.write(base), 0)
        self.wait_checksum(checksum(base), "before the force")
        self.check("force", self.client.result(85, [num(OUTPUTS * 8), raw(b"\x01", IN), num(1)]), 0)
        self.check("write under the force", self.write(base, by_variable=True), 0)
        self.wait_checksum(checksum(b"\x11\x20\x30\x40"), "forced bit")
        self.check("release", self.client.result(86, [num(OUTPUTS * 8), num(1)]), 0)
        self.check("write after the release", self.write(base), 0)
        self.wait_checksum(checksum(base), "released bit")

    # ---- 3. SDO

    def sdo(self):
        """Code 31 uploads and downloads of the drive's 0x4000 entries and
        its dictionary (32-36), then a batch of 8 uploads (126/127) that
        reads back what the downloads wrote."""
        coe_and_dictionary(self.client, COE_ABORTED, self.check)
        c = self.client
        subs = [1, 2, 3, 4] * 2
        frames = b"".join(struct.pack("<HHBBHBHB4x", 10, DRIVE_ADDRESS, 0, 3, 0x2000, 0x40, VALUES, sub)
                          for sub in subs)
        n = len(subs)
        words = lambda values: raw(struct.pack("<%dI" % n, *values), IN, ARRAY32)  # noqa: E731
        server = lambda item_type: raw(b"", OUT, item_type | SERVER_ARRAY)  # noqa: E731
        sent = c.call(126, [num(n), words([0] * n), raw(frames, IN), words([0] * n), server(ARRAY32),
                            server(ARRAY32), server(ARRAY32)])
        self.check("batch sent", sent[1].value, 0)
        alive = list(struct.unpack("<%dI" % n, sent[7].data))
        self.check("batch queued", list(struct.unpack("<%dI" % n, sent[9].data)), [QUEUED] * n)
        got = [b""] * n
        deadline = time.monotonic() + 60
        while any(alive) and time.monotonic() < deadline:
            room = 64
            received = c.call(127, [num(n), words(alive), words([room] * n), server(ARRAY32), server(BYTES),
                                    server(ARRAY32), num(100), server(ARRAY32)])
            if not self.check("batch received", received[1].value, 0):
                return
            data, read = received[7].data, struct.unpack("<%dI" % n, received[8].data)
            results = struct.unpack("<%dI" % n, received[10].data)
            for i in range(n):
                if alive[i] != 0 and results[i] not in (QUEUED, TRY_AGAIN):
                    self.check("upload %d of the batch" % i, results[i], 0)
                if alive[i] != 0 and results[i] != QUEUED:
                    got[i] += data[i * room:i * room + read[i]]
            alive = list(struct.unpack("<%dI" % n, received[6].data))
        self.check("batch of uploads", got, [WRITTEN[sub] for sub in subs])

    def soe_and_aoe(self):
        """The drive's IDN read over SoE (code 112), and its 0x4000:3 (as the
        CoE step wrote it) over AoE (code 119, an ADS read of the SDO index
        group); a set without the protocol answers its "not supported"
        code."""
        c = self.client
        read = c.call(112, [num(1), num(0), num(0), num(0x40, INOUT), num(32, INOUT), num(0, INOUT), num(20000),
                            num(8, INOUT), raw(bytes(8), INOUT)])
        if has_feature("SOE"):
            self.check("SoE read", (read[1].value, read[10].value, read[11].data[:4]), (0, 4, IDN_VALUE))
        else:
            self.check("SoE without the protocol", read[1].value, SOE_NOT_SUPPORTED)
        ads = c.call(119, [num(1), raw(NET_ID, IN), num(SERVER_PORT), raw(NET_ID, IN), num(CLIENT_PORT),
                           num(ADS_READ), num(SDO_GROUP), num(VALUES << 16 | 3), num(4, INOUT), num(0),
                           raw(bytes(4), INOUT), num(0, OUT), num(0, OUT), num(20000)])
        if has_feature("AOE"):
            self.check("AoE read", (ads[1].value, ads[15].value, ads[13].data), (0, 0, WRITTEN[3]))
        else:
            self.check("AoE without the protocol", ads[1].value, AOE_NOT_SUPPORTED)

    def gateway_silent(self, client, request, what):
        """A request the gateway must drop: no answer within SILENT_S (a
        bridged request is answered or given up within about one second)."""
        timeout = client.sock.gettimeout()
        client.sock.settimeout(SILENT_S)
        try:
            answer = client.exchange(request)
            self.failures.append("%s: answered %s" % (what, answer.hex()))
        except socket.timeout:
            pass
        except (OSError, ValueError) as error:
            self.failures.append("%s: %r" % (what, error))
        client.sock.settimeout(timeout)

    def coe_read(self, index, sub_index):
        """(result, the first 4 bytes) of a code 31 upload of the drive."""
        read = self.client.call(31, [num(1), num(index), num(sub_index), num(2), num(20000), num(64, INOUT),
                                     raw(bytes(64), INOUT)])
        return read[1].value, read[9].data[:4]

    def gateway(self):
        """The drive's 0x4000:3 through the ETG.8200 gateway on UDP and TCP
        (download, upload), then read over RPC (code 31). A set without the
        mailbox bridge answers "not implemented" to the gateway's feature
        check (the host checks that code), so the gateway drops each
        request unanswered and the slave keeps what the CoE step wrote."""
        bridge = has_feature("MBXBRIDGE")
        held = WRITTEN[3]
        for kind, value in (("udp", 0x0BADCAFE), ("tcp", 0x600DF00D)):
            try:
                client = (etg.Udp if kind == "udp" else etg.Tcp)(self.gateway_port)
            except OSError as error:
                self.failures.append("gateway over %s: %r" % (kind, error))
                continue
            download = etg.frame(DRIVE_ADDRESS, 1, 0x23, VALUES, 3, value)
            if not bridge:
                self.gateway_silent(client, download, "download over %s without the mailbox bridge" % kind)
                self.check("value after the dropped download over %s" % kind, self.coe_read(VALUES, 3), (0, held))
                continue
            try:
                etg.check(client.exchange(download), 0x60, VALUES, 3)
                started = time.monotonic()
                etg.check(client.exchange(etg.frame(DRIVE_ADDRESS, 2, 0x40, VALUES, 3)), 0x43, VALUES, 3, value)
                print("gateway SDO upload round trip over %s: %.2f ms" % (kind, (time.monotonic() - started) * 1000))
            except (OSError, ValueError) as error:
                self.failures.append("gateway over %s: %r" % (kind, error))
            held = struct.pack("<I", value)
            self.check("read after the gateway over %s" % kind, self.coe_read(VALUES, 3), (0, held))

    def reactor_not_held(self):
        """The blocked reactor: while the gateway waits 300 ms for the
        drive's 0x3000 (the host makes it answer late), an RPC request is
        answered before the gateway's answer comes. A reactor held by the
        gateway's wait answers it only afterwards, every time; a starved
        machine may once, so three tries. Without the mailbox bridge the
        request is dropped: the RPC request is answered, the gateway stays
        silent."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        bridge = has_feature("MBXBRIDGE")
        rpc_first = False
        for attempt in range(3):
            sock.sendto(etg.frame(DRIVE_ADDRESS, 1 + attempt, 0x40, REACTOR_SLOW, 1), ("127.0.0.1", self.gateway_port))
            self.check("RPC request under the gateway's wait",
                       self.client.call(60, [num(0, OUT), num(0, OUT)], master=False)[1].value, 0)
            sock.setblocking(False)
            try:
                sock.recv(2048)
                gateway_first = True
            except BlockingIOError:
                gateway_first = False
            sock.settimeout(10 if bridge else SILENT_S)
            if not gateway_first:
                try:
                    sock.recv(2048)
                    if not bridge:
                        self.failures.append("a gateway answer without the mailbox bridge")
                except socket.timeout:
                    if bridge:
                        self.failures.append("no gateway answer from the slow object")
                rpc_first = True
                break
        sock.close()
        self.check("an RPC request answered while the gateway waits", rpc_first, True)

    def gateway_faults(self):
        """Faults of the gateway mended earlier, each a row over UDP and TCP
        on the drive's 0x4200, which the host makes answer 300 ms late:
        - re-sends: the slow slave's download is answered once (the host
          counts the requests that reached the slave in its capture);
        - stale bytes: a frame whose mailbox length claims more than it
          carries (its EtherCAT header consistent) is dropped unanswered,
          and the slave never gets the rest of the download before it from
          the gateway's buffer: the value written over RPC in between
          stays, and on TCP the next answer is that of the upload behind
          it.
        Without the mailbox bridge every gateway request goes unanswered
        and none reaches the slave (the host's count holds only the RPC
        requests); the value written over RPC stays."""
        bridge = has_feature("MBXBRIDGE")
        c = self.client
        if os.environ.get("ECATMRPC_SLOW_GATEWAY") == "1":
            self.reactor_not_held()
        for kind, counter, (through_gateway, through_rpc) in (("udp", 3, (0x0A0B0C0D, 0x11223344)),
                                                             ("tcp", 5, (0x5A5B5C5D, 0x55667788))):
            try:
                client = (etg.Udp if kind == "udp" else etg.Tcp)(self.gateway_port)
                download = etg.frame(DRIVE_ADDRESS, counter, 0x23, SLOW, 0, through_gateway)
                if bridge:
                    etg.check(client.exchange(download), 0x60, SLOW, 0)
                else:
                    self.gateway_silent(client, download, "slow slave's download over %s without the bridge" % kind)
            except (OSError, ValueError) as error:
                self.failures.append("slow slave's download over %s: %r" % (kind, error))
                return
            if kind == "udp" and bridge:
                client.sock.settimeout(1.5)
                try:
                    client.sock.recv(2048)
                    self.failures.append("a second answer of the slow slave over udp")
                except socket.timeout:
                    pass
            self.check("download over RPC between (%s)" % kind,
                       c.call(31, [num(1), num(SLOW), num(0), num(1), num(20000), num(4, INOUT),
                                   raw(struct.pack("<I", through_rpc).ljust(64, b"\0"), INOUT)])[1].value, 0)
            full = etg.frame(DRIVE_ADDRESS, counter + 1, 0x23, SLOW, 0, through_gateway)
            short = bytearray(full[:2 + 6 + 4])  # the CoE header, the command and half the index
            struct.pack_into("<H", short, 0, 5 << 12 | (len(short) - 2))
            if kind == "udp":
                client.sock.settimeout(1.5)
                client.sock.sendto(bytes(short), ("127.0.0.1", self.gateway_port))
                try:
                    client.sock.recv(2048)
                    self.failures.append("an answer to a short frame over udp")
                except socket.timeout:
                    pass
            else:
                client.sock.sendall(bytes(short))
                upload = etg.frame(DRIVE_ADDRESS, counter + 2, 0x40, SLOW, 0)
                if not bridge:
                    self.gateway_silent(client, upload, "upload after the short frame over tcp without the bridge")
                else:
                    try:
                        # (The answer carries the slave's own mailbox counter.)
                        etg.check(client.exchange(upload), 0x43, SLOW, 0, through_rpc)
                    except (OSError, ValueError) as error:
                        self.failures.append("upload after the short frame over tcp: %r" % error)
            self.check("value after the short frame over %s" % kind, self.coe_read(SLOW, 0),
                       (0, struct.pack("<I", through_rpc)))

    # ---- 4. FoE

    def foe(self):
        """Codes 62-65 write a 64 KiB file to the gateway in no-wait mode
        and read it back byte-identical."""
        c = self.client
        data = bytes((7 * i + (i >> 8)) & 0xFF for i in range(FILE_BYTES))

        def until_done(code, params):
            deadline = time.monotonic() + 60
            while True:
                answer = c.call(code, params)
                if answer[1].value != TRY_AGAIN or time.monotonic() > deadline:
                    return answer

        name = (TEXT, IN, b"remote.bin\0")
        self.check("open for writing", c.result(62, [num(GATEWAY), name, num(0), num(FOE_WRITE | FOE_NOWAIT)]), 0)
        done = 0
        while done < len(data):
            piece = data[done:done + 3000]
            wrote = until_done(64, [num(GATEWAY), raw(piece, IN), num(len(piece), INOUT)])
            if not self.check("write at %d" % done, wrote[1].value, 0) or wrote[5].value == 0:
                return
            done += wrote[5].value
        self.check("close after writing", until_done(63, [num(GATEWAY)])[1].value, 0)
        self.check("open for reading", c.result(62, [num(GATEWAY), name, num(0), num(FOE_READ | FOE_NOWAIT)]), 0)
        back = b""
        while len(back) <= len(data):
            got = until_done(65, [num(GATEWAY), raw(bytes(1000), OUT), num(1000, INOUT)])
            if not self.check("read at %d" % len(back), got[1].value, 0) or got[5].value == 0:
                break
            back += got[4].data[:got[5].value]
        self.check("close after reading", until_done(63, [num(GATEWAY)])[1].value, 0)
        self.check("file read back (%d bytes)" % len(back), back == data, True)

    # ---- 5. frame logger

    def frame_logger(self):
        """Codes 74-76: the logger on, the last frames' records read (the
        cyclic frames of one length, sent, in sequence; those answered
        whole and parsed without error), off.

        A cyclic record without its answer is expected: after a stretch the
        machine starved the master's RT thread, the master runs the missed
        cycles back to back until its schedule is caught up (no cycle is
        skipped), and each new send of the cyclic frame supersedes the one
        before, whose answer then comes too late and is dropped as lost.
        Such a record was never parsed: no answer time, length or adapter,
        and the frame result still 7. Records are read until one answered
        cyclic frame is among them: the logger does note answers."""
        c = self.client
        enabled = c.call(74, [num(1), num(0), num(64), num(0, INOUT)])
        self.check("frame logger on", enabled[1].value, 0)
        self.check("frame logger enabled", c.call(75, [num(0, OUT)])[3].value, 1)
        # (sequence, type, assembled, adapter, length, send result, received,
        # receiving adapter, received length, frame result)
        records = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (len(records) < 8 or
                                               not any(r[1] == 0 and r[7] != 0xFFFF for r in records)):
            answer = c.call(76, [num(16), num(0, OUT), raw(bytes(16 * FRAME_RECORD), OUT)])
            if answer[1].value == 0:
                records += [struct.unpack_from("<IHQ16xHHIQHHI", answer[5].data, at)
                            for at in range(0, answer[4].value * FRAME_RECORD, FRAME_RECORD)]
        sequences = [r[0] for r in records]
        self.check("records in sequence", sequences, sorted(sequences))
        cyclic = [r for r in records if r[1] == 0]
        answered = [r for r in records if r[7] != 0xFFFF]
        unanswered = [r for r in cyclic if r[7] == 0xFFFF]
        self.check("an answered cyclic frame", any(r[7] != 0xFFFF for r in cyclic), True)
        self.check("answered frames whole", {(r[4] == r[8], r[5], r[9]) for r in answered},
                   {(True, 0, 0)} if answered else set())
        self.check("cyclic frames without answer never parsed", {(r[6], r[8], r[9]) for r in unanswered},
                   {(0, 0, 7)} if unanswered else set())
        self.check("cyclic frames of one length", {r[4] for r in cyclic}, {cyclic[0][4]} if cyclic else set())
        # Reported: cyclic frames the driver could not send, and those
        # superseded by the next send within 0.5 ms (a catch-up burst).
        successor = {a[0]: b for a, b in zip(cyclic, cyclic[1:])}
        burst = [r for r in unanswered if r[0] in successor and successor[r[0]][2] - r[2] < 500000]
        print("frame logger: %d records, %d cyclic, %d not sent, %d without their answer (%d in a catch-up burst)" %
              (len(records), len(cyclic), len([r for r in cyclic if r[5] != 0]), len(unanswered), len(burst)))
        self.check("frame logger off", c.result(74, [num(0), num(0), num(0), num(enabled[6].value, INOUT)]), 0)
        self.check("frame logger disabled", c.call(75, [num(0, OUT)])[3].value, 0)

    # ---- 6. data logging

    def data_log(self, folder):
        """Code 111 records 500 ms (the run's own duration) into
        "logmqel.emlog", code 100 after it ended; the pcap conversion
        decodes cleanly in tshark; every answered cyclic datagram (LRW)
        carries the ENI's expected working counter (6); they are the cycles
        the slave counted over the log's span, each once, in order, and
        at least three in four of that span's cycles are answered in the
        log, unless the master reported that it wrote over frames the
        logger had not taken yet (a logger thread starved for a buffer's
        worth of frames). A recording with that report and no answered
        cyclic frame at all (its logger thread starved for the whole run, as
        under the emulator on a loaded machine) is made again, three at
        most."""
        for attempt in range(1, 4):
            if not self.data_log_once(folder, attempt == 3):
                return

    def data_log_once(self, folder, last):
        """One recording of data_log; True when it is to be made again."""
        c = self.client
        # The master's warnings into its trace ring, emptied first: the
        # overflow report is told only there.
        mode, categories = c.call(52, [num(0, OUT)])[3].value, c.call(54, [num(0, OUT), num(0, OUT)])
        self.check("trace mode on", c.result(51, [num(1), num(1, INOUT)]), 0)
        self.check("trace categories", c.result(53, [num(WARNING), num(AT_MASTER)]), 0)
        self.trace_lines()
        counter_before = self.inputs()[0]
        self.check("data log started", c.result(111, [num(0), num(0), num(LOG_MS), num(0), num(0), num(0), num(0),
                                                       num(0), num(0), raw(bytes(8), IN)]), 0)
        polls = 0
        while c.call(101, [num(0, OUT)])[3].value != 0 and polls < 30000:
            polls += 1
        self.check("data log ended by its duration", c.call(101, [num(0, OUT)])[3].value, 0)
        self.check("data log stop after its end", c.result(100), 0)
        counter_after = self.inputs()[0]
        overflow = any(LOG_OVERFLOW in line for line in self.trace_lines())
        self.check("trace categories back", c.result(53, [num(categories[3].value), num(categories[4].value)]), 0)
        self.check("trace mode back", c.result(51, [num(mode), num(1, INOUT)]), 0)
        log, converted = os.path.join(folder, "logmqel.emlog"), os.path.join(folder, "remote.pcap")
        if not self.check("log converted", emlog2pcap.main(["", log, converted]), 0):
            return False
        try:
            decoded = subprocess.run(["tshark", "-n", "-r", converted, "-T", "fields", "-E", "separator=/t",
                                      "-e", "_ws.malformed", "-e", "ecat.cmd", "-e", "ecat.cnt"],
                                     capture_output=True, text=True, timeout=120)
        except FileNotFoundError:
            print("data log: tshark is not installed; the dissector's check skipped")
            return False
        self.check("tshark", decoded.returncode, 0)
        records = list(emlog2pcap.records(open(log, "rb").read(), direction=True))
        for path in (log, converted):
            os.remove(path)
        lines = [line.split("\t") for line in decoded.stdout.splitlines()]
        self.check("malformed frames", [n for n, f in enumerate(lines) if f[0]], [])
        # (command, working counter) of each frame's datagrams
        datagrams = [list(zip(*([int(v, 0) for v in f[k].split(",")] for k in (1, 2)))) if len(f) > 2 and f[1]
                     else [] for f in lines]
        answered = [d for d in datagrams if d and d[0][0] == LRW and d[0][1] != 0]
        counters, cycles, lost = logged_cycles(records)
        if overflow and not counters and not answered and not last:
            print("data log: %d frames, overflow reported, no answered cyclic frame: recorded again" % len(records))
            return True
        self.check("working counters of the answered cyclic datagrams", {d[0][1] for d in answered}, {6})
        self.check("answered cyclic frames in the log and in the dissector", len(counters), len(answered))
        self.check("counters in order, each once", all(a < b for a, b in zip(counters, counters[1:])), True)
        stamps = (records[0][0], records[-1][0]) if records else (0, 0)
        print("data log: %d frames over %.1f ms, %d cyclic answered over %d cycles of the slave (%s to %s, counter "
              "%d before the start, %d after the end), %d missing, %d lost in the log, overflow %sreported (%d polls)"
              % (len(records), (stamps[1] - stamps[0]) / 1e6, len(counters), cycles, counters[0] if counters else "-",
                 counters[-1] if counters else "-", counter_before, counter_after, cycles - len(counters), lost,
                 "" if overflow else "not ", polls))
        if not counters:
            self.failures.append("no answered cyclic frame in the data log")
        elif not overflow and len(counters) < cycles - max(LOG_EDGES, cycles // 4):
            # (Answers lost on the way back: the segment's driver under a
            # starved thread.)
            self.failures.append("%d answered cyclic frames over %d cycles" % (len(counters), cycles))
        return False

    def trace_lines(self):
        """The lines of the master's trace ring, oldest first, taken out."""
        lines = []
        for _ in range(100000):  # a bound only a ring that never empties reaches
            line = self.client.call(56, [num(0, OUT), num(0, OUT), raw(bytes(256), OUT), num(256), num(0, OUT)])
            if line[1].value != 0:
                break
            lines.append(line[5].data[:min(line[7].value, 256)].rstrip(b"\0").decode(errors="replace"))
        return lines

    # ---- 7. task

    def task(self, library, task_pattern):
        """Code 45: an unlisted name refused; the listed library's task runs
        every cycle (its pattern reaches the segment over the client's);
        flag 0 removes it (the client's own pattern comes back)."""
        c = self.client
        listed = c.call(116, [(BYTES, INOUT, bytes(600))])
        names = [name.strip() for name in listed[3].data.split(b"\0")[0].decode().split(";")]
        self.check("task listed", (listed[1].value, library in names), (0, True))
        for unlisted in ("../" + os.path.basename(library), library + "x", "/bin/true"):
            self.check("unlisted task %s" % unlisted, c.result(45, [num(1), (TEXT, IN, unlisted.encode() + b"\0")]),
                       0x8002)
        self.check("write under the task", self.write(b"\x01\x02\x03\x04"), 0)
        self.check("task started", c.result(45, [num(1), (TEXT, IN, library.encode() + b"\0")]), 0)
        self.wait_checksum(checksum(struct.pack("<I", task_pattern)), "the task's pattern")
        self.check("task removed", c.result(45, [num(0), (TEXT, IN, b"\0")]), 0)
        self.check("write after the task", self.write(b"\x05\x06\x07\x08"), 0)
        self.wait_checksum(checksum(b"\x05\x06\x07\x08"), "the client's pattern after the task")

    def watchdog_copies(self):
        """Codes 40 and 88 hand out copies of the output image; polling
        them does not re-arm the application's output watchdog (code 78,
        200 ms): with no write it fires and the slave gets the safe outputs
        throughout the rest of the poll; once the watchdog is off a write
        brings the client's pattern back."""
        c = self.client
        base = b"\x21\x43\x65\x07"
        self.check("write before the watchdog", self.write(base), 0)
        self.wait_checksum(checksum(base), "before the watchdog")
        armed = time.monotonic()
        self.check("watchdog on", c.result(78, [num(1), num(200)]), 0)
        copy = lambda code: c.call(code, [raw(b"", OUT, BYTES | SERVER_ARRAY), num(0, OUT)])  # noqa: E731
        safe, deadline, after = checksum(bytes(4)), time.monotonic() + 30, []
        while time.monotonic() < deadline and len(after) < 60:
            for code in (40, 88):
                answer = copy(code)
                if not self.check("copy of code %d" % code, (answer[1].value, answer[4].value > OUTPUTS), (0, True)):
                    return
            sum_ = self.inputs()[1]
            # Safe outputs before the 200 ms are the slave's own watchdog in
            # a stall of the bus cycle (its frames resume with the pattern):
            # the master's watchdog is judged from its expiry on.
            if after or (sum_ == safe and time.monotonic() - armed >= 0.2):
                after.append(sum_)
        self.check("safe outputs while the copies are polled (%d reads)" % len(after),
                   (len(after), set(after)), (60, {safe}))
        self.check("watchdog off", c.result(78, [num(0), num(0)]), 0)
        self.check("write after the watchdog", self.write(base), 0)
        self.wait_checksum(checksum(base), "after the watchdog")

    # ---- faults mended earlier, one row each

    def faults(self):
        c = self.client
        other = Client(c.sock.getpeername()[1])
        other.index = c.index
        rows = [
            # (what, code, parameters, expected result)
            ("the other byte order", 8, [num(0, OUT)], 0, ">"),
            ("a refusing host callback", 58, [num(1), raw(struct.pack("<H", 0), IN, ARRAY16), num(0x0F00),
                                              num(2), raw(b"\0\0", IN)], 0x8201, "<"),
            ("an unknown cache", 34, [(3, IN, wc.number(0x7777)), num(VALUES), num(0, OUT), num(0, OUT),
                                      raw(bytes(16), OUT)], 0x8002, "<"),
            ("inputs past the image", 13, [num(0xFFF0), raw(bytes(64), OUT), num(64)], 0x8002, "<"),
            ("a length past its buffer", 13, [num(INPUTS), raw(bytes(8), OUT), num(9)], 0x8002, "<"),
        ]
        for what, code, params, want, order in rows:
            self.check(what, other.call(code, params, order)[1].value, want)
        stranger = Client(c.sock.getpeername()[1])
        stranger.index = 0x7FFF
        self.check("an unknown master index", stranger.result(8, [num(0, OUT)]), 0x8002)
        # A frame whose header claims more than the pipe takes: that
        # connection is closed; the others are served.
        with socket.create_connection(c.sock.getpeername(), timeout=60) as liar:
            liar.sendall(wc.encode_header(wc.DATA_FRAME, 1, 0x7FFFFFF0) + bytes(64))
            closed = liar.recv(65536) == b""
            self.check("a lying frame size closes the connection", closed, True)
        self.check("served after the liar", c.call(8, [num(0, OUT)])[3].value, OPERATIONAL)

    # ---- the soak

    def soak(self, seconds):
        """Three clients at once on the server: one writes patterns, two
        read the inputs (each checksum one of a pattern written before it,
        the counter never back); a gateway client sends requests
        meanwhile, and a data log runs throughout."""
        c = self.client
        self.check("data log started", c.result(99, [num(0)]), 0)
        port = c.sock.getpeername()[1]
        lock = threading.Lock()
        written = {checksum(bytes(4)): -1}  # the safe outputs from the start
        counts, errors = {}, []
        until = time.monotonic() + seconds

        def writer():
            client = served_client(port, self.check)
            r = 0
            while time.monotonic() < until:
                data = pattern(r)
                with lock:
                    written[checksum(data)] = r
                result = client.result(16, [num(OUTPUTS), raw(data, OUT), raw(b"\xff" * 4, OUT), num(4)])
                if result != 0:
                    errors.append("write %d: %#x" % (r, result))
                    return
                r += 1
            counts["writes"] = r

        def reader(name):
            client = served_client(port, self.check)
            last, n = 0, 0
            while time.monotonic() < until:
                answer = client.call(13, [num(INPUTS), raw(bytes(8), OUT), num(8)])
                counter, sum_ = struct.unpack("<II", answer[4].data[:8])
                with lock:
                    known = sum_ in written
                if answer[1].value != 0 or not known or counter < last:
                    errors.append("%s: result %#x, counter %d after %d, checksum %#x%s" %
                                  (name, answer[1].value, counter, last, sum_, "" if known else " of no pattern"))
                    return
                last, n = counter, n + 1
            counts[name] = n

        def gateway():
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.settimeout(0.05)
            sent = answered = 0
            while time.monotonic() < until:
                sock.sendto(etg.frame(1001, sent & 7, 0x40, 0x1000, 0), ("127.0.0.1", self.gateway_port))
                sent += 1
                try:
                    sock.recv(2048)
                    answered += 1
                except socket.timeout:
                    pass
            counts["gateway requests (answered)"] = "%d (%d)" % (sent, answered)
            sock.close()

        threads = [threading.Thread(target=f, args=a) for f, a in
                   ((writer, ()), (reader, ("reader 1",)), (reader, ("reader 2",)), (gateway, ()))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.failures.extend(errors)
        self.check("data log running", c.call(101, [num(0, OUT)])[3].value, 1)
        self.check("data log stopped", c.result(100), 0)
        print("soak of %d s: %s" % (seconds, counts))

    # ---- 8. shut-down

    def shut_down(self):
        c = self.client
        if self.mode == "owned":
            # Freed while the data log runs and a gateway peer sends: the
            # library stays loaded under their threads (no crash, ASan
            # finds no use after an unload); the server serves on, and a
            # new master binds afresh.
            self.check("data log before the free", c.result(99, [num(0)]), 0)
            done = threading.Event()

            def gateway_peer():
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                    while not done.is_set():
                        sock.sendto(etg.frame(1001, 1, 0x40, 0x1000, 0), ("127.0.0.1", self.gateway_port))
                        time.sleep(0.001)

            peer = threading.Thread(target=gateway_peer)
            peer.start()
            try:
                for code in (21, 4, 2):
                    self.check("code %d" % code, c.result(code), 0)
            finally:
                done.set()
                peer.join()
            # The freed master's handle is gone.
            self.check("state of the freed master", c.result(8, [num(0, OUT)]), 0x8002)
            self.check("version after the free", c.call(60, [num(0, OUT), num(0, OUT)], master=False)[1].value, 0)
            again = c.call(0)
            self.check("a new master", again[1].value, 0)
            c.index = again[2].value
            self.check("the new master freed", c.result(2), 0)
        elif self.image:
            # The host's master keeps cycling with the safe outputs the
            # host's own check starts from.
            self.check("safe outputs", self.write(bytes(4)), 0)
            self.wait_checksum(checksum(bytes(4)), "safe outputs")


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Hostile:
    """The hostile clients, each on a thread of its own until stop()."""

    def __init__(self, port, gateway_port):
        self.port, self.gateway_port = port, gateway_port
        self.done = threading.Event()
        self.counts = {}
        self.errors = []
        self.threads = [threading.Thread(target=self.guarded, args=(f,), daemon=True)
                        for f in (self.flood, self.slow, self.never_reads, self.corpus, self.lying_udp)]

    def start(self):
        for thread in self.threads:
            thread.start()

    def stop(self):
        self.done.set()
        for thread in self.threads:
            if thread.ident is not None:  # (a step that failed early never started them)
                thread.join(60)
        return self.errors

    def guarded(self, body):
        try:
            body()
        except Exception as error:  # noqa: BLE001 (reported as the client's failure)
            self.errors.append("%s: %r" % (body.__name__, error))

    def count(self, what, n=1):
        self.counts[what] = self.counts.get(what, 0) + n

    def flood(self):
        """FLOOD_BATCHES batches of 64 pipelined requests of code 8, every
        answer read (the job thread runs one command per pass: a longer
        flood only slows the scripted client down)."""
        client = Client(self.port)
        client.index = client.call(0)[2].value
        for _ in range(FLOOD_BATCHES):
            if self.done.is_set():
                break
            client.sock.sendall(b"".join(client.frame(8, [num(0, OUT)]) for _ in range(64)))
            for _ in range(64):
                client.answer()
            self.count("flooded", 64)

    def slow(self):
        """A request of code 60, one byte per 10 ms; answered at the end."""
        while not self.done.is_set():
            client = Client(self.port)
            for byte in client.frame(60, [num(0, OUT), num(0, OUT)], master=False):
                client.sock.sendall(bytes([byte]))
                time.sleep(0.01)
            if client.answer()[1][1].value != 0:
                raise RuntimeError("the slow request failed")
            client.sock.close()
            self.count("slow requests")

    def never_reads(self):
        """Requests, none of the answers read, until the server drops the
        connection (or the load ends)."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client = Client.__new__(Client)
        client.tag, client.index = 0, 0
        sock.setblocking(False)
        while not self.done.is_set():
            try:
                sock.send(client.frame(60, [num(0, OUT), num(0, OUT)], master=False))
                self.count("unread requests")
            except BlockingIOError:
                time.sleep(0.01)
            except (BrokenPipeError, ConnectionResetError):
                self.count("dropped readers")
                break
        sock.close()

    def corpus(self):
        """The dispatcher's fuzz seeds of commands that change nothing, and
        bodies of random bytes, each on a fresh connection: answered or
        closed, never a hang."""
        seeds = [open(os.path.join(CORPUS, name), "rb").read() for name in READ_ONLY_SEEDS]
        rng = random.Random(94)
        for _ in range(CORPUS_BODIES):
            if self.done.is_set():
                break
            body = rng.choice(seeds) if rng.randrange(2) else rng.randbytes(rng.randrange(1, 512))
            with socket.create_connection(("127.0.0.1", self.port), timeout=60) as sock:
                sock.sendall(wc.encode_frame(1, body))
                sock.recv(65536)  # an answer, or the close
            self.count("corpus bodies")

    def lying_udp(self):
        """Gateway frames whose lengths claim more or less than they carry."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rng = random.Random(8200)
        good = etg.frame(DRIVE_ADDRESS, 1, 0x40, VALUES, 3)
        while not self.done.is_set():
            lie = bytearray(good)
            struct.pack_into("<H", lie, 0, 5 << 12 | rng.randrange(0x800))  # frame length
            struct.pack_into("<H", lie, 2, rng.randrange(0x10000))  # mailbox length
            sock.sendto(bytes(lie[:rng.randrange(2, len(lie) + 1)]), ("127.0.0.1", self.gateway_port))
            self.count("lying datagrams")
            time.sleep(0.002)
        sock.close()


def main(argv):
    port, gateway_port, host, resident_bound = int(argv[1]), int(argv[2]), int(argv[3]), int(argv[4])
    mode, eni, slaves, steps, rounds = argv[5], argv[6], int(argv[7]), argv[8], int(argv[9])
    conversation = Conversation(port, mode, eni, slaves)
    conversation.gateway_port = gateway_port
    hostile = Hostile(port, gateway_port)
    resident = []

    def rt_periods():
        """The master's RT period average, shortest and longest (us) since
        the statistics were last reset (code 5), then reset (code 6)."""
        statistics = conversation.client.call(5, [raw(bytes(104), OUT)])[3].data
        conversation.client.result(6)
        return struct.unpack_from("<I4xII", statistics, 44)

    def figures():
        """Reported, not judged: round trips of code 8 and code 13, commands
        per second pipelined, the master's period idle."""
        c = conversation.client
        rt_periods()
        for what, code, params in (("code 8", 8, [num(0, OUT)]),
                                   ("code 13 of 8 bytes", 13, [num(INPUTS), raw(bytes(8), OUT), num(8)])):
            started = time.monotonic()
            for _ in range(200):
                c.call(code, params)
            print("round trip of %s: %.2f ms" % (what, (time.monotonic() - started) * 1000 / 200))
        started = time.monotonic()
        for _ in range(8):
            c.sock.sendall(b"".join(c.frame(8, [num(0, OUT)]) for _ in range(64)))
            for _ in range(64):
                c.answer()
        print("commands per second, 64 pipelined at a time: %.0f" % (8 * 64 / (time.monotonic() - started)))
        print("RT period avg/min/max with one client: %d/%d/%d us" % rt_periods())

    def under_load():
        figures()

        def load():
            resident.append(resident_kib(host))
            hostile.start()

        conversation.process_image(rounds, load)
        if not resident:
            return  # failed before the hostile clients joined
        for error in hostile.stop():
            conversation.failures.append("hostile client " + error)
        resident.append(resident_kib(host))
        print("under the hostile clients: %s; host resident %d -> %d KiB; RT period avg/min/max %d/%d/%d us" %
              (hostile.counts, resident[0], resident[1], *rt_periods()))
        if resident_bound != 0 and resident[1] - resident[0] > resident_bound:
            conversation.failures.append("resident size grew by %d KiB" % (resident[1] - resident[0]))

    if steps == "image":
        middle = [under_load, conversation.force_bit, conversation.frame_logger,
                  lambda: conversation.data_log(argv[12]),
                  lambda: conversation.task(argv[10], int(argv[11], 0)), conversation.watchdog_copies,
                  conversation.faults]
    elif steps == "link":  # over a veth pair: the process image without the hostile clients
        middle = [lambda: conversation.process_image(rounds), conversation.force_bit]
    elif steps == "soak":
        middle = [lambda: conversation.soak(rounds)]
    else:
        middle = [conversation.sdo, conversation.soe_and_aoe, conversation.gateway, conversation.gateway_faults, conversation.foe]
    steps = [conversation.start_up] + middle + [conversation.shut_down]
    try:
        for step in steps:
            step()
            if conversation.failures:
                break  # the steps build on each other
    finally:
        hostile.stop()
        code = conversation.check.report()
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
