#!/usr/bin/env python3
"""Checks README.md, docs/ARCHITECTURE.md and docs/DEVELOPING.md against the tree.

- Every backticked path (a name with a slash) is a file or folder of the
  checkout, or a header below include/. Paths in a build tree (build/...),
  absolute paths and placeholders (<...>, *) are not checked.
- A code block placed under a line `<!-- <file> lines <first>-<last> -->` is
  exactly those lines of that file, so the README's examples are the code CI
  builds and runs.

Exit code 0 when all hold; every fault is printed."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCUMENTS = ["README.md", "docs/ARCHITECTURE.md", "docs/DEVELOPING.md"]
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


def main():
    faults = [fault for document in DOCUMENTS for fault in check(document)]
    for fault in faults:
        print(fault)
    print(f"check_docs: {len(DOCUMENTS)} documents, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
