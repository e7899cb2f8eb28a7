#!/usr/bin/env python3
"""Runs every row of wire_rows.txt through the Python codec: the request
stream written by wire_codec.py is fed to the server's pipe and records
(wire_probe, at once and byte by byte), and the answer must equal the
expected stream byte for byte and decode to the expected items.

usage: wire_rows_oracle.py ROWS [EMULATOR ARGS...] PROBE
"""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire_codec as wc  # noqa: E402

NAME = b"Echo"


def num(text):
    return int(text, 0)


def data_of(text):
    return wc.number(num(text[1:])) if text.startswith("#") else bytes.fromhex(text)


def item_tokens(token):
    """(id, type, direction, data, size or None) of the items a token stands for."""
    if token.startswith("REQ:"):
        cmd_id = num(token[4:])
        return [(wc.NAME, 17, 3, NAME + b"\0", None), (wc.CMD_TYPE, 2, 3, wc.number(1), None),
                (wc.CMD_ID, 2, 3, wc.number(cmd_id), None), (wc.TIMEOUT, 2, 3, wc.number(20000), None)]
    if token.startswith("RSP:"):
        cmd_id = num(token[4:])
        return [(wc.NAME, 17, 3, NAME + b"\0", None), (wc.CMD_TYPE, 2, 3, wc.number(1), None),
                (wc.CMD_ID, 2, 3, wc.number(cmd_id), None), (wc.RETURN, 1, 3, wc.number(0), None)]
    fields = token.split(":")
    size = num(fields[4]) if len(fields) > 4 else None
    return [(num(fields[0]), num(fields[1]), num(fields[2]), data_of(fields[3]), size)]


def build(tokens, order):
    """The stream bytes, the expected frames [(tag, [Item] or raw body)] and
    whether CLOSED was given."""
    stream, frames, closed = b"", [], False
    frame = None  # [tag, body bytes, items]

    def end_frame():
        nonlocal stream, frame
        if frame is not None:
            stream += wc.encode_frame(frame[0], frame[1], order)
            frames.append((frame[0], frame[2]))
            frame = None

    for token in tokens:
        if token.startswith("F:"):
            end_frame()
            frame = [num(token[2:]), b"", []]
        elif token == "K":
            end_frame()
            stream += wc.encode_header(wc.KEEP_ALIVE, 0, 0, order)
        elif token.startswith("H:"):
            end_frame()
            frame_type, tag, size = (num(x) for x in token[2:].split(":"))
            stream += wc.encode_header(frame_type, tag, size, order)
        elif token.startswith("R:"):
            raw = bytes.fromhex(token[2:])
            if frame is None:
                stream += raw
            else:
                frame[1] += raw
        elif token == "CLOSED":
            closed = True
        else:
            for pid, item_type, direction, data, size in item_tokens(token):
                frame[1] += wc.encode_item(pid, item_type, direction, data, order, size)
                frame[2].append(wc.Item(pid, item_type, direction, data))
    end_frame()
    return stream, frames, closed


def main():
    rows_path, probe = sys.argv[1], sys.argv[2:]
    runs = []  # (what, stream, chunk, expected bytes, expected frames, closed)
    for line in open(rows_path):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        head, request_text, response_text = (part.strip() for part in line.split("|"))
        name, order_name = head.split()
        order = "<" if order_name == "le" else ">"
        stream, _, _ = build(request_text.split(), order)
        expected, frames, closed = build(response_text.split(), "<")
        for chunk in (0, 1):
            runs.append(("%s %s chunk %d" % (name, order_name, chunk), stream, chunk, expected, frames, closed))
    # One probe process for all runs: the emulated one starts slowly.
    probe_input = b"".join(struct.pack("<II", chunk, len(stream)) + stream for _, stream, chunk, _, _, _ in runs)
    output = subprocess.run(probe, input=probe_input, stdout=subprocess.PIPE, timeout=100, check=True).stdout
    failures, at = [], 0
    for what, _, _, expected, frames, closed in runs:
        if len(output) - at < 5:
            failures.append("%s: no answer from the probe" % what)
            break
        got_closed, length = struct.unpack_from("<BI", output, at)
        sent = output[at + 5:at + 5 + length]
        at += 5 + length
        if bool(got_closed) != closed:
            failures.append("%s: closed %s, wanted %s" % (what, bool(got_closed), closed))
        if sent != expected:
            failures.append("%s: got %s, wanted %s" % (what, sent.hex(), expected.hex()))
            continue
        reader = wc.FrameReader()
        reader.feed(sent)
        got = [(tag, wc.decode_items(body)) for marker, frame_type, tag, body in reader.frames()
               if marker == 0 and frame_type == wc.DATA_FRAME]
        if got != frames or reader.pending:
            failures.append("%s: decoded %s, wanted %s" % (what, got, frames))
    for failure in failures:
        print(failure)
    print("%d runs, %d failed" % (len(runs), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
