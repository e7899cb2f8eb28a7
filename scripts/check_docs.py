#!/usr/bin/env python3
"""Checks README.md and the documents of docs/ against the tree.

- Every backticked path (a name with a slash) is a file or folder of the
  checkout, or a header below include/. Paths in a build tree (build/...),
  absolute paths and placeholders (<...>, *) are not checked.
- A code block placed under a line `<!-- <file> lines <first>-<last> -->` is
  exactly those lines of that file, so the README's examples are the code CI
  builds and runs.
- docs/PROTOCOL.md's command table is the remote-access server's: one row
  per command of the handler tables (rpcserver/handlers/rpc_*_handlers.cpp),
  with the same code, name and custom parameters (number, value type,
  width and direction), and no row the server lacks.

Exit code 0 when all hold; every fault is printed."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCUMENTS = ["README.md", "docs/ARCHITECTURE.md", "docs/DEVELOPING.md", "docs/PROTOCOL.md"]
PROTOCOL = "docs/PROTOCOL.md"
HANDLERS = sorted((ROOT / "rpcserver/handlers").glob("rpc_*_handlers.cpp"))
FRAME_HEADER = ROOT / "rpcserver/handlers/rpc_handler_frame.h"
PATH = re.compile(r"^[A-Za-z0-9_.+-]+(/[A-Za-z0-9_.+-]*)+$")
EXCERPT = re.compile(r"^<!-- (\S+) lines (\d+)-(\d+) -->$")


def fenced_blocks(lines):
    """(index of the line before the fence, block lines) of every fenced block."""
    i = 0
    while i < len(lines):
        if lines[i].startswith("```"):
            start = i
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                i += 1
            yield start - 1, lines[start + 1:i]
        i += 1


def check(document):
    faults = []
    text = (ROOT / document).read_text()
    lines = text.split("\n")
    # Inline code outside the fenced blocks.
    prose = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    for token in re.findall(r"`([^`\n]+)`", prose):
        token = token.rstrip(",.;:")
        if not PATH.match(token) or token.startswith("build/"):
            continue
        if not ((ROOT / token).exists() or (ROOT / "include" / token).exists()):
            faults.append(f"{document}: `{token}` is no path of the tree")
    for before, block in fenced_blocks(lines):
        match = EXCERPT.match(lines[before].strip()) if before >= 0 else None
        if match is None:
            continue
        name, first, last = match.group(1), int(match.group(2)), int(match.group(3))
        source = ROOT / name
        if not source.is_file():
            faults.append(f"{document}: the excerpt names {name}, which is no file")
            continue
        wanted = source.read_text().split("\n")[first - 1:last]
        if block != wanted:
            faults.append(f"{document}: the block under line {before + 1} is not {name} lines {first}-{last}")
    return faults


# ---- the command table

TYPES = {"kRpcTypeUInt32": "bit", "kRpcTypeObject": "obj", "kRpcTypeText": "text", "kRpcTypeWideText": "wide text",
         "kRpcTypeBytes": "bytes", "kRpcTypeArray16": "array16", "kRpcTypeArray32": "array32",
         "kRpcTypeArray64": "array64"}
DIRECTIONS = {"kRpcDirIn": "in", "kRpcDirOut": "out", "kRpcDirInOut": "in/out"}
ARG = re.compile(r"(\w+)\{(kRpcType\w+)(\s*\|\s*kRpcTypeServerArray)?,\s*(kRpcDir\w+),\s*(\d+)\}")
ALIAS = re.compile(r"(?:,|RpcArg)\s*(\w+)\s*=\s*(\w+)\s*[,;]")
ROW = re.compile(r"\{(\d+),\s*\"(\w+)\",\s*(?:[^{}]+?),\s*(\d+),\s*\{([^{}]*)\},\s*"
                 r"\{(?:[^{}]|\{[^{}]*\})*\}\s*(?:,\s*(\d+)\s*)?\}")


def notations(text):
    """The argument kinds a source defines (constexpr RpcArg ...) as the
    document writes them: "16-bit in", "bytes+ out", "obj in", ..."""
    kinds = {}
    for name, kind, server, direction, width in ARG.findall(text):
        if kind not in TYPES or direction not in DIRECTIONS:
            continue
        what = f"{width}-bit" if TYPES[kind] == "bit" else TYPES[kind] + ("+" if server else "")
        kinds[name] = f"{what} {DIRECTIONS[direction]}"
    for name, other in ALIAS.findall(text):
        if other in kinds:
            kinds[name] = kinds[other]
    return kinds


def server_commands():
    """{code: (name, [(custom parameter, notation)])} of the handler tables,
    and the faults met reading them."""
    shared = notations(FRAME_HEADER.read_text())
    commands, faults = {}, []
    for source in HANDLERS:
        text = source.read_text()
        kinds = dict(shared, **notations(text))
        table = re.search(r"^const RpcRow kRows\[\] = \{(.*?)^\};", text, flags=re.S | re.M)
        if table is None:
            continue
        for code, name, argc, args, first in ROW.findall(table.group(1)):
            names = [a.strip() for a in args.split(",") if a.strip()]
            if len(names) != int(argc):
                faults.append(f"{source.name}: code {code} lists {len(names)} arguments, says {argc}")
            unknown = [a for a in names if a not in kinds]
            if unknown:
                faults.append(f"{source.name}: code {code}: unknown argument kinds {unknown}")
                continue
            start = int(first) if first else 3
            commands[int(code)] = (name, [(start + i, kinds[a]) for i, a in enumerate(names)])
    if not commands:
        faults.append("no handler table found in rpcserver/handlers/")
    return commands, faults


DOC_ROW = re.compile(r"^\| (\d+) \| `(\w+)` \| ([^|]*) \|")
DOC_ARG = re.compile(r"^(\d+) ((?:8|16|32)-bit (?:in/out|in|out)|obj (?:in|out)|(?:wide )?text in|"
                     r"(?:bytes|array16|array32|array64)\+? (?:in/out|in|out))(?: \(.*\))?$")


def check_protocol():
    """The document's command table against the server's."""
    commands, faults = server_commands()
    documented = {}
    for number, line in enumerate((ROOT / PROTOCOL).read_text().split("\n"), 1):
        match = DOC_ROW.match(line)
        if match is None:
            continue
        code, name, cell = int(match.group(1)), match.group(2), match.group(3).strip()
        if code in documented:
            faults.append(f"{PROTOCOL}:{number}: code {code} has two rows")
        args = []
        for entry in ([] if cell == "none" else [e.strip() for e in cell.split(";")]):
            parsed = DOC_ARG.match(entry)
            if parsed is None:
                faults.append(f"{PROTOCOL}:{number}: code {code}: cannot read the argument '{entry}'")
                continue
            args.append((int(parsed.group(1)), parsed.group(2)))
        documented[code] = (name, args)
    for code in sorted(set(commands) | set(documented)):
        if code not in documented:
            faults.append(f"{PROTOCOL}: code {code} ({commands[code][0]}) is served and has no row")
        elif code not in commands:
            faults.append(f"{PROTOCOL}: code {code} ({documented[code][0]}) has a row and no handler")
        elif commands[code] != documented[code]:
            faults.append(f"{PROTOCOL}: code {code} reads {documented[code]}, the server has {commands[code]}")
    return faults


def main():
    faults = [fault for document in DOCUMENTS for fault in check(document)]
    faults += check_protocol()
    for fault in faults:
        print(fault)
    print(f"check_docs: {len(DOCUMENTS)} documents, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
