"""A probe program behind a reference client's test, run natively or under
an emulator: commands go to its standard input, one a line, each answered
by one "OK <text>" line; the server's log lines come out as "LOG <text>"."""

import queue
import subprocess
import threading

TIMEOUT = 60.0


class Probe:
    def __init__(self, command, announces_port=False):
        """Starts command; a probe that announces its port first prints
        "PORT <n>" (kept as self.port)."""
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.answers = queue.Queue()
        self.logs = queue.Queue()
        self.port = None
        if announces_port:
            first = self.proc.stdout.readline().split()
            assert first and first[0] == "PORT", first
            self.port = int(first[1])
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("LOG "):
                self.logs.put(line[4:])
            elif line.startswith("OK "):
                self.answers.put(line[3:].rstrip("\n"))

    def ask(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.answers.get(timeout=TIMEOUT)

    def expect_logs(self, lines):
        """Each of lines, in order, among the next log lines."""
        seen = []
        for text in lines:
            while True:
                try:
                    line = self.logs.get(timeout=TIMEOUT)
                except queue.Empty:
                    raise AssertionError("log line %r never came; saw %r" % (text, seen))
                seen.append(line)
                if line == text:
                    break

    def drain_logs(self):
        lines = []
        while not self.logs.empty():
            lines.append(self.logs.get())
        return lines


def check(condition, text):
    if not condition:
        raise AssertionError(text)
