"""Instruments for end-to-end tests. Instrument is a scripted Juno-106: it
listens on a Unix socket, sends the bytes a test gives it, and records with
timestamps every byte the program sends out of the interface's MIDI OUT.
VirtualJuno runs the stand-in instrument (tools/virtual-juno) in script mode
and reads its log; Lines reads what any child process writes, line by line.

The messages are written out here byte by byte, independently of the
program's own code, so a fault in one cannot hide behind the same fault in
the other.
"""

import os
import queue
import re
import socket
import subprocess
import threading
import time


def patch_dump(tone, patch=0, channel=0, kind=0x30):
    """F0 41 30|31 ch patch <18 tone bytes> F7."""
    assert len(tone) == 18
    return bytes([0xF0, 0x41, kind, channel, patch]) + bytes(tone) + b"\xF7"


def parameter_change(parameter, value, channel=0):
    return bytes([0xF0, 0x41, 0x32, channel, parameter, value, 0xF7])


def tone(seed):
    """A well-formed tone: sliders 0-127, exactly one range bit, byte 17 <= 31."""
    sliders = [(seed * 37 + i * 11) % 128 for i in range(16)]
    return sliders + [[0x01, 0x02, 0x04][seed % 3] | 0x18 & (seed << 3), seed % 32]


class Instrument:
    def __init__(self, path):
        self.path = path
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(1)
        self.conn = None
        self.closing = False
        self.received = []  # (monotonic time, byte)
        self.lock = threading.Lock()
        self.connected = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        # The program may connect more than once (it checks the connection
        # before its interface opens it for good): the latest peer is the one.
        while not self.closing:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            if self.closing:
                conn.close()
                return
            self.conn = conn
            self.connected.set()
            while True:
                try:
                    data = conn.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    break
                now = time.monotonic()
                with self.lock:
                    self.received.extend((now, b) for b in data)
            self.connected.clear()

    def send(self, data, paced=True):
        """Sends bytes to the program's MIDI IN, at the wire's speed when paced."""
        deadline = time.monotonic() + 30  # generous: a loaded machine is slow to schedule us
        while not self.connected.wait(0.05) or self.conn is None:
            assert time.monotonic() < deadline, "the program never connected"
        if not paced:
            self.conn.sendall(bytes(data))
            return
        for b in bytes(data):
            self.conn.sendall(bytes([b]))
            time.sleep(0.00032)

    def bytes_received(self):
        with self.lock:
            return bytes(b for _, b in self.received)

    def timed_bytes(self):
        with self.lock:
            return list(self.received)

    def clear(self):
        with self.lock:
            self.received.clear()

    def wait_disconnected(self, timeout=10):
        """Waits until the program's connection has ended: every byte it
        sent before has then been received."""
        deadline = time.monotonic() + timeout
        while self.connected.is_set():
            if time.monotonic() > deadline:
                raise AssertionError("the program's connection never ended")
            time.sleep(0.01)

    def wait_for_bytes(self, pattern, timeout=10, start=0):
        """Waits until pattern appears among the received bytes after index
        start; returns the index just after it."""
        deadline = time.monotonic() + timeout
        while True:
            data = self.bytes_received()
            at = data.find(bytes(pattern), start)
            if at >= 0:
                return at + len(pattern)
            if time.monotonic() > deadline:
                raise AssertionError("instrument never received %s; got %s"
                                     % (bytes(pattern).hex(" "), data.hex(" ")))
            time.sleep(0.01)

    def close(self):
        # The reading thread must be gone before the sockets are closed: a
        # thread about to call accept() on a closed descriptor number would
        # otherwise take the connection of the next test's socket, which may
        # get the same number.
        self.closing = True
        for s in (self.server, self.conn):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)  # wakes a blocked accept or recv
                except OSError:
                    pass
        self.thread.join(10)
        for s in (self.conn, self.server):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass
        try:
            os.unlink(self.path)
        except OSError:
            pass


class Lines:
    """The lines a child process writes to a pipe, read by a thread as they
    come. (A select() on the pipe followed by a buffered readline() leaves a
    second line that came in the same read unseen until more output wakes
    the select.)"""

    def __init__(self, stream, who):
        self.who = who
        self.seen = []
        self.ended = False
        self.queue = queue.Queue()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        try:
            for line in stream:
                self.queue.put(line)
        except (OSError, ValueError):
            pass  # the pipe was closed under the thread
        self.queue.put(None)

    def wait(self, pattern, timeout=15):
        """Waits for a line matching pattern (a regular expression); returns it."""
        deadline = time.monotonic() + timeout
        while not self.ended:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                line = self.queue.get(timeout=left)
            except queue.Empty:
                break
            if line is None:
                self.ended = True
                break
            self.seen.append(line)
            if re.search(pattern, line):
                return line
        raise AssertionError("%s never said %r%s:\n%s" % (
            self.who, pattern, " (its output ended)" if self.ended else "", "".join(self.seen)))


class VirtualJuno:
    """The stand-in instrument listening on a Unix socket, in script mode:
    say() gives it script lines, wait_log() waits for a line of its log."""

    def __init__(self, program, sock, timeout=10):
        self.process = subprocess.Popen([program, "--listen", sock, "--script", "-"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.log = Lines(self.process.stdout, "virtual-juno")
        deadline = time.monotonic() + timeout
        while not os.path.exists(sock):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("virtual-juno never listened on %s" % sock)
            time.sleep(0.05)

    def say(self, *lines):
        for line in lines:
            self.process.stdin.write(line + "\n")

    def wait_log(self, pattern, timeout=15):
        return self.log.wait(pattern, timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        try:
            self.process.stdin.close()
        except OSError:
            pass  # a line it could no longer take
        self.log.thread.join(10)  # at the end of its output, the process gone
        self.process.stdout.close()
