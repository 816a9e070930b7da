"""Run a terminal program in a pseudo-terminal and read its screen.

    from terminal import Terminal
    with Terminal(["build/polykeep"], cwd=tmp) as t:
        t.wait_for("Patch Librarian")
        t.send_key("f1")
        t.send("q")
        assert t.wait_exit() == 0

The screen is emulated with pyte. Rows and columns are 1-based, as on the
PC. Colours are reported as the 16 ANSI indexes (0 black, 1 red, 2 green,
3 yellow, 4 blue, 5 magenta, 6 cyan, 7 white, 8-15 their bright versions,
None for the terminal's default), or as PC colour numbers by pc_colours();
bright colours are kept apart from bold, which pyte alone does not do.

Keys are sent as the bytes the terminal type's terminfo entry gives for them
(in keypad-transmit mode, which curses programs switch on), so the tests
exercise the same decoding a real terminal would.
"""

import collections
import fcntl
import os
import select
import signal
import struct
import subprocess
import termios
import time

import pyte

__all__ = ["Terminal", "Cell", "key_bytes", "terminfo_string", "ANSI_TO_PC", "PC_TO_ANSI",
           "PASTE_ON", "PASTE_OFF"]

_NAMES = ["black", "red", "green", "brown", "blue", "magenta", "cyan", "white"]
_INDEX = {name: i for i, name in enumerate(_NAMES)}
_INDEX.update({"bright" + name: i + 8 for i, name in enumerate(_NAMES)})

# ANSI colour index to PC colour number and back (PC order: black, blue,
# green, cyan, red, magenta, brown, light grey, then the bright ones).
ANSI_TO_PC = [0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15]
PC_TO_ANSI = [ANSI_TO_PC.index(pc) for pc in range(16)]

Cell = collections.namedtuple("Cell", "char fg bg bold reverse")

# Key names to terminfo capabilities; characters that are the same on every
# terminal are given directly.
_KEY_CAPS = {
    "up": "kcuu1", "down": "kcud1", "left": "kcub1", "right": "kcuf1",
    "home": "khome", "end": "kend", "pgup": "kpp", "pgdn": "knp",
    "insert": "kich1", "delete": "kdch1", "backspace": "kbs",
    "shift-tab": "kcbt",
    "keypad-home": "ka1", "keypad-pgup": "ka3", "keypad-5": "kb2",
    "keypad-end": "kc1", "keypad-pgdn": "kc3", "keypad-enter": "kent",
}
for _n in range(1, 13):
    _KEY_CAPS["f%d" % _n] = "kf%d" % _n
    _KEY_CAPS["shift-f%d" % _n] = "kf%d" % (_n + 12)
    _KEY_CAPS["ctrl-f%d" % _n] = "kf%d" % (_n + 24)
    _KEY_CAPS["alt-f%d" % _n] = "kf%d" % (_n + 48)
for _name, _stem in [("up", "kUP"), ("down", "kDN"), ("left", "kLFT"),
                     ("right", "kRIT"), ("home", "kHOM"), ("end", "kEND"),
                     ("pgup", "kPRV"), ("pgdn", "kNXT"), ("insert", "kIC"),
                     ("delete", "kDC")]:
    _KEY_CAPS["shift-" + _name] = _stem  # standard names, except kUP and kDN
    _KEY_CAPS["alt-" + _name] = _stem + "3"
    _KEY_CAPS["ctrl-" + _name] = _stem + "5"

_LITERAL_KEYS = {"enter": b"\r", "tab": b"\t", "escape": b"\x1b", "ctrl-c": b"\x03"}

# Bracketed paste mode on and off (xterm's private mode 2004).
PASTE_ON = b"\x1b[?2004h"
PASTE_OFF = b"\x1b[?2004l"


_terminfo_cache = {}


def terminfo_string(cap, term="xterm-256color"):
    """The string capability cap of terminal type term, or None. Asked of
    tput: Python's curses takes only the first terminal type it is set up
    with, and tests use several."""
    if (cap, term) not in _terminfo_cache:
        out = subprocess.run(["tput", "-T", term, cap], capture_output=True)
        _terminfo_cache[cap, term] = out.stdout if out.returncode == 0 and out.stdout else None
    return _terminfo_cache[cap, term]


def key_bytes(name, term="xterm-256color"):
    """The bytes a terminal of type `term` sends for the key `name`.

    Names: up down left right home end pgup pgdn insert delete backspace
    enter tab escape shift-tab ctrl-c f1..f12, shift-/ctrl-/alt- with f1..f12
    and with the cursor keys, alt-<character>, keypad-home/pgup/5/end/pgdn.
    """
    if name in _LITERAL_KEYS:
        return _LITERAL_KEYS[name]
    if name.startswith("alt-") and len(name) == 5:
        return b"\x1b" + name[4].encode()
    cap = _KEY_CAPS.get(name)
    if cap is None:
        raise KeyError("unknown key name %r" % name)
    seq = terminfo_string(cap, term)
    if not seq:
        raise KeyError("terminal type %s has no %s (%s)" % (term, cap, name))
    return seq


class _Screen(pyte.Screen):
    """pyte's screen, but SGR 90-97/100-107 and 256-colour indexes below 16
    give the bright colour names instead of the plain colour plus bold, and
    with the scroll (SU, SD) and repeat (REP) controls that curses uses on
    xterm-like terminals and pyte lacks."""

    _last_drawn = " "

    def draw(self, data):
        if data:
            self._last_drawn = data[-1]
        super().draw(data)

    def scroll_up(self, count=1, *args, **kwargs):
        top, bottom = self.margins or pyte.screens.Margins(0, self.lines - 1)
        x, y = self.cursor.x, self.cursor.y
        self.cursor.y = bottom
        for _ in range(max(count, 1)):
            self.index()
        self.cursor.x, self.cursor.y = x, y

    def scroll_down(self, count=1, *args, **kwargs):
        top, bottom = self.margins or pyte.screens.Margins(0, self.lines - 1)
        x, y = self.cursor.x, self.cursor.y
        self.cursor.y = top
        for _ in range(max(count, 1)):
            self.reverse_index()
        self.cursor.x, self.cursor.y = x, y

    def repeat_last(self, count=1, *args, **kwargs):
        self.draw(self._last_drawn * max(count, 1))

    def select_graphic_rendition(self, *attrs, **kwargs):
        attrs = list(attrs) or [0]
        i = 0
        while i < len(attrs):
            a = attrs[i]
            if 90 <= a <= 97:
                self.cursor.attrs = self.cursor.attrs._replace(fg="bright" + _NAMES[a - 90])
            elif 100 <= a <= 107:
                self.cursor.attrs = self.cursor.attrs._replace(bg="bright" + _NAMES[a - 100])
            elif a in (38, 48) and i + 1 < len(attrs) and attrs[i + 1] in (2, 5):
                key = "fg" if a == 38 else "bg"
                if attrs[i + 1] == 5 and i + 2 < len(attrs):
                    n = attrs[i + 2]
                    value = (_NAMES[n] if n < 8 else "bright" + _NAMES[n - 8]) if n < 16 else "256:%d" % n
                    i += 2
                else:
                    value = "rgb:" + ",".join(str(x) for x in attrs[i + 2:i + 5])
                    i += 4
                self.cursor.attrs = self.cursor.attrs._replace(**{key: value})
            else:
                super().select_graphic_rendition(a)
            i += 1


class _Stream(pyte.ByteStream):
    csi = dict(pyte.ByteStream.csi, S="scroll_up", T="scroll_down", b="repeat_last")


class Terminal:
    """A command running in a pseudo-terminal of rows x cols."""

    def __init__(self, argv, rows=25, cols=80, env=None, cwd=None, term="xterm-256color", utf8=True):
        self.term = term
        self.rows, self.cols = rows, cols
        self.screen = _Screen(cols, rows)
        self.stream = _Stream(self.screen)
        # utf8=False: a terminal of a single-byte character set (ASCII,
        # Latin-1), which also honours the switches to its line-drawing set.
        self.stream.use_utf8 = utf8
        self.output = bytearray()  # everything the program wrote, raw
        self.read_at = None  # when pump last read bytes
        self.master, self.slave = os.openpty()
        self._set_size(rows, cols)
        # The parent keeps its slave descriptor open: the terminal's settings
        # can then still be read after the program has ended.
        self.initial_termios = termios.tcgetattr(self.slave)
        full_env = dict(os.environ)
        full_env.update({"TERM": term, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"})
        full_env.pop("COLUMNS", None)
        full_env.pop("LINES", None)
        # A library chosen for the person running the tests must never be
        # the one a test works on: the tests give the program its folder.
        full_env.pop("POLYKEEP_LIBRARY", None)
        if env:
            full_env.update(env)
        self.process = subprocess.Popen(
            argv, stdin=self.slave, stdout=self.slave, stderr=self.slave,
            cwd=cwd, env=full_env, start_new_session=True,
            preexec_fn=_take_controlling_terminal, close_fds=True)

    # -- lifetime --------------------------------------------------------

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Kills the program if it still runs and frees the terminal."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
        self.master = self.slave = -1

    def kill(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)

    def wait_exit(self, timeout=30):
        """Waits for the program to end, reading its last output; returns its
        exit status (negative: the signal that ended it)."""
        deadline = time.monotonic() + timeout
        while self.process.poll() is None:
            if time.monotonic() > deadline:
                raise AssertionError("program still running after %ss\n%s" % (timeout, self.dump()))
            self.pump(0.05)
        while self.pump(0.05):
            pass
        return self.process.returncode

    def exit_status(self):
        """The exit status, or None while the program runs."""
        return self.process.poll()

    # -- input -----------------------------------------------------------

    def send(self, data):
        """Writes bytes (or text, as UTF-8) to the program's terminal."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        while data:
            n = os.write(self.master, data)
            data = data[n:]

    def send_key(self, name, times=1):
        for _ in range(times):
            self.send(key_bytes(name, self.term))

    def resize(self, rows, cols):
        """Changes the terminal's size (the program gets SIGWINCH)."""
        self.pump(0)
        self.rows, self.cols = rows, cols
        self.screen.resize(rows, cols)
        self._set_size(rows, cols)

    # -- output ----------------------------------------------------------

    def pump(self, timeout=0.0):
        """Reads what the program has written so far, waiting up to timeout
        seconds for the first bytes. Returns whether anything was read.
        read_at is the monotonic time at which the last bytes were read,
        before the emulator took them (benchmarks time the program by it)."""
        got = False
        while True:
            ready, _, _ = select.select([self.master], [], [], timeout)
            if not ready:
                return got
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return got
            if not data:
                return got
            self.read_at = time.monotonic()
            self.output += data
            self.stream.feed(data)
            got = True
            timeout = 0

    def wait_until(self, predicate, timeout=30, what="condition"):
        """Reads output until predicate() holds; fails with a screen dump."""
        deadline = time.monotonic() + timeout
        while True:
            self.pump(0)
            if predicate():
                self.finish_frame()
                return
            if time.monotonic() > deadline:
                raise AssertionError("timed out after %ss waiting for %s\n%s" % (timeout, what, self.dump()))
            self.pump(0.05)

    def finish_frame(self, quiet=0.03, limit=1.0):
        """Reads on until the program has written nothing for `quiet` seconds.
        One screen update can reach the pty in several writes and be read in
        pieces: what a wait saw may be the top of a frame whose lower rows are
        still on the way."""
        deadline = time.monotonic() + limit
        while self.pump(quiet) and time.monotonic() < deadline:
            pass

    def wait_for(self, text, timeout=30, row=None):
        """Waits until text appears on the screen (or on the given row)."""
        if row is None:
            self.wait_until(lambda: any(text in line for line in self.screen.display),
                            timeout, repr(text))
        else:
            self.wait_until(lambda: text in self.row_text(row), timeout,
                            "%r on row %d" % (text, row))

    def text(self, row, col, length=1):
        """The characters from row, col (1-based) on, at most length of them."""
        line = self.screen.buffer[row - 1]
        return "".join(line[c].data for c in range(col - 1, min(col - 1 + length, self.cols)))

    def find(self, text):
        """(row, col) of the first place text appears on the screen, or None."""
        for i, line in enumerate(self.screen.display):
            col = line.find(text)
            if col >= 0:
                return i + 1, col + 1
        return None

    def row_text(self, row):
        return self.screen.display[row - 1]

    def cell(self, row, col):
        ch = self.screen.buffer[row - 1][col - 1]
        return Cell(ch.data, _INDEX.get(ch.fg), _INDEX.get(ch.bg), ch.bold, ch.reverse)

    def pc_colours(self, row, col):
        """(text colour, background) as PC colour numbers; None for the
        terminal's default colour. Bold on a base colour counts as bright,
        as eight-colour terminals show it."""
        c = self.cell(row, col)
        fg = None if c.fg is None else ANSI_TO_PC[c.fg + (8 if c.bold and c.fg < 8 else 0)]
        bg = None if c.bg is None else ANSI_TO_PC[c.bg]
        return fg, bg

    def cursor(self):
        """(row, col, visible) of the terminal's cursor, 1-based."""
        return self.screen.cursor.y + 1, self.screen.cursor.x + 1, not self.screen.cursor.hidden

    def termios(self):
        return termios.tcgetattr(self.slave)

    def restore_faults(self):
        """What the program left changed on its terminal after it ended:
        settings, alternate screen, hidden cursor, bracketed paste. Empty
        when the terminal is back as it was found."""
        faults = []
        if self.termios() != self.initial_termios:
            faults.append("terminal settings not restored")
        out = bytes(self.output)
        for on, off, what in [(terminfo_string("smcup", self.term), terminfo_string("rmcup", self.term),
                               "alternate screen not left"),
                              (terminfo_string("civis", self.term), terminfo_string("cnorm", self.term),
                               "cursor left hidden"),
                              (PASTE_ON, PASTE_OFF, "bracketed paste left on")]:
            if on and on in out and out.rfind(off) < out.rfind(on):
                faults.append(what)
        return faults

    def dump(self):
        return "\n".join("%2d|%s|" % (i + 1, line) for i, line in enumerate(self.screen.display))

    def _set_size(self, rows, cols):
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def _take_controlling_terminal():
    # Runs in the child after setsid, with the slave already on fd 0.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    signal.signal(signal.SIGINT, signal.SIG_DFL)
