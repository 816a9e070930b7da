"""End-to-end tests of the terminal console, driving console-probe in a pty.

    /usr/bin/python3 console_probe_test.py PATH/TO/console-probe
"""

import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from terminal import PASTE_ON, PC_TO_ANSI, Terminal, key_bytes, terminfo_string  # noqa: E402

PASTE_BEGINS, PASTE_ENDS = b"\x1b[200~", b"\x1b[201~"

PROBE = None

# What the PC shows for 0x00-0x1F and 0x7F; 0x80-0xFF are Python's cp437.
CONTROL_GLYPHS = " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"


def expected_glyph(code):
    if code < 0x20:
        return CONTROL_GLYPHS[code]
    if code == 0x7F:
        return "⌂"
    return bytes([code]).decode("cp437")


# Special keys, as the terminal sends them, and the DOS codes they must give.
def _function_keys():
    cases = []
    for n in range(1, 11):
        cases += [("f%d" % n, [0, 0x3A + n]), ("shift-f%d" % n, [0, 0x53 + n]),
                  ("ctrl-f%d" % n, [0, 0x5D + n]), ("alt-f%d" % n, [0, 0x67 + n])]
    return cases + [("f11", [0, 0x85]), ("f12", [0, 0x86]),
                    ("shift-f11", [0, 0x87]), ("ctrl-f12", [0, 0x8A]), ("alt-f11", [0, 0x8B])]


KEY_CASES = [
    ("up", [224, 0x48]), ("down", [224, 0x50]), ("left", [224, 0x4B]), ("right", [224, 0x4D]),
    ("home", [224, 0x47]), ("end", [224, 0x4F]), ("pgup", [224, 0x49]), ("pgdn", [224, 0x51]),
    ("insert", [224, 0x52]), ("delete", [224, 0x53]),
    ("shift-up", [224, 0x48]), ("shift-down", [224, 0x50]), ("shift-left", [224, 0x4B]),
    ("shift-right", [224, 0x4D]), ("shift-home", [224, 0x47]), ("shift-end", [224, 0x4F]),
    ("shift-delete", [224, 0x53]),
    ("ctrl-up", [224, 0x8D]), ("ctrl-down", [224, 0x91]), ("ctrl-left", [224, 0x73]),
    ("ctrl-right", [224, 0x74]), ("ctrl-home", [224, 0x77]), ("ctrl-end", [224, 0x75]),
    ("ctrl-pgup", [224, 0x84]), ("ctrl-pgdn", [224, 0x76]), ("ctrl-insert", [224, 0x92]),
    ("ctrl-delete", [224, 0x93]),
    ("alt-up", [0, 0x98]), ("alt-down", [0, 0xA0]), ("alt-left", [0, 0x9B]), ("alt-right", [0, 0x9D]),
    ("alt-home", [0, 0x97]), ("alt-end", [0, 0x9F]), ("alt-pgup", [0, 0x99]), ("alt-pgdn", [0, 0xA1]),
    ("alt-insert", [0, 0xA2]), ("alt-delete", [0, 0xA3]),
    ("keypad-home", [0, 0x47]), ("keypad-pgup", [0, 0x49]), ("keypad-5", [0, 0x4C]),
    ("keypad-end", [0, 0x4F]), ("keypad-pgdn", [0, 0x51]), ("keypad-enter", [13]),
    ("shift-tab", [0, 0x0F]), ("enter", [13]), ("tab", [9]), ("backspace", [8]),
    ("escape", [27]),
    # Alt with a character comes as Escape and the character, together: it
    # arrives as the PC gave it, prefix 0 and the Alt scan code.
    ("alt-x", [0, 0x2D]),
] + _function_keys()

# Typed characters (as UTF-8) and their codes; characters CP437 lacks vanish.
TYPED_CASES = [
    (b"a", [97]), (b"Z", [90]), (b"\x08", [8]), (b"\x01", [1]),
    ("é".encode(), [0x82]), ("ß".encode(), [0xE1]), ("½".encode(), [0xAB]),
    ("€".encode(), []), ("☺".encode(), [0x01]), ("⌂".encode(), [0x7F]),
    # More Alt keys, and sequences nobody described: dropped whole, with no
    # Escape and nothing of their bytes.
    (b"\x1bq", [0, 0x10]), (b"\x1b]", [0, 0x1B]), (b"\x1b1", [0, 0x78]), (b"\x1b\r", [0, 0x1C]),
    (b"\x1b[99;7q", []), (b"\x1b[I", []), (b"\x1bOz", []), (b"\x1b]11;rgb:0/0/0\x07", []),
]

SENTINEL = ord(".")


class ProbeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "keys.log")
        self.terms = []

    def tearDown(self):
        for t in self.terms:
            t.close()
        self.dir.cleanup()

    def start(self, rows=25, cols=80, term="xterm-256color", env=None, utf8=True):
        t = Terminal([PROBE, self.log], rows=rows, cols=cols, term=term, env=env, utf8=utf8)
        self.terms.append(t)
        return t

    def logged(self):
        try:
            with open(self.log) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def codes_for(self, t, data):
        """Sends data and a sentinel; returns the codes read before the sentinel.
        A lone Escape goes by itself, and the sentinel once it has been read:
        sent together they are Alt with the sentinel. So does Escape with a
        character that opens a sequence, which the sentinel would go on."""
        before = len(self.logged())
        if data in (b"\x1b", b"\x1b]"):
            t.send(data)
            t.wait_until(lambda: len(self.logged()) > before, what="the Escape")
            t.send(b".")
        else:
            t.send(data + b".")
        t.wait_until(lambda: str(SENTINEL) in self.logged()[before:], what="the sentinel key")
        got = self.logged()[before:]
        return [int(x) for x in got[:got.index(str(SENTINEL))]]

    def assert_restored(self, t):
        """The terminal is back as it was: settings, main screen, cursor."""
        self.assertIn(key_bytes_cap("smcup", t.term), bytes(t.output))
        self.assertEqual(t.restore_faults(), [])

    def test_screen_shows_pc_colours_and_cp437(self):
        t = self.start()
        t.wait_for("Keys read: 0", row=24)
        # Row 3: text colours 0-15 on black; row 4: backgrounds 0-7.
        for colour in range(16):
            with self.subTest(text_colour=colour):
                cell = t.cell(3, 1 + colour)
                self.assertEqual(cell.char, chr(ord("A") + colour))
                self.assertEqual(cell.fg, PC_TO_ANSI[colour])
                self.assertEqual(cell.bg, 0)
                self.assertFalse(cell.bold, "bright colours must not be drawn as bold")
        for background in range(8):
            with self.subTest(background=background):
                self.assertEqual(t.pc_colours(4, 1 + background), (15, background))
        self.assertEqual(t.pc_colours(1, 1), (15, 1))
        self.assertEqual(t.pc_colours(1, 80), (15, 1))

        self.assertEqual([t.text(r, 1, 4) for r in (6, 7, 8)], ["╔══╗", "║xy║", "╚══╝"])
        self.assertEqual(t.pc_colours(7, 2), (14, 1))
        self.assertEqual(t.text(6, 10, 11), "┌─┐│└┘┼░▒▓█")
        self.assertEqual(t.text(10, 1, 11), "↑↓→←☺☻⌂ éß\u00a0")

        for code in range(256):
            with self.subTest(code=hex(code)):
                glyph = " " if code in (10, 13) else expected_glyph(code)
                self.assertEqual(t.text(12 + code // 64, 1 + code % 64), glyph)

        self.assertEqual(t.cursor(), (20, 13, True))

    def test_eight_colour_terminal_shows_bright_as_bold(self):
        t = self.start(term="xterm")
        t.wait_for("Keys read: 0", row=24)
        for colour in range(16):
            with self.subTest(text_colour=colour):
                cell = t.cell(3, 1 + colour)
                self.assertEqual(cell.fg, PC_TO_ANSI[colour & 7])
                self.assertEqual(cell.bold, colour >= 8)
                self.assertEqual(t.pc_colours(3, 1 + colour), (colour, 0))
        self.assertEqual(t.text(6, 1, 4), "╔══╗")

    def test_a_locale_without_utf8_gets_line_drawing_and_ascii(self):
        # Double lines become the single lines of the terminal's own set; a
        # terminal without one (sun) gets ASCII; what neither has is '?'.
        cases = [("xterm-256color", ["┌──┐", "│xy│", "└──┘"], "┌─┐│└┘┼#▒▒#"),
                 ("sun", ["+--+", "|xy|", "+--+"], "+-+|+++#::#")]
        for term, box, pieces in cases:
            with self.subTest(term=term):
                t = self.start(term=term, env={"LANG": "C", "LC_ALL": "C"}, utf8=False)
                t.wait_for("Keys read: 0", row=24)
                self.assertEqual([t.text(r, 1, 4) for r in (6, 7, 8)], box)
                self.assertEqual(t.text(6, 10, 11), pieces)
                self.assertEqual(t.text(10, 1, 11), "^v><??? ???")  # arrows, faces, house, NUL, é ß NBSP
                self.assertLess(max(bytes(t.output)), 0x80, "a non-ASCII byte reached an ASCII terminal")
                self.assertEqual(self.codes_for(t, b"a"), [97])
                t.send("q")
                self.assertEqual(t.wait_exit(), 0)
                self.assertEqual(t.restore_faults(), [])

    def test_a_latin1_locale_draws_and_reads_its_own_characters(self):
        # No Latin-1 locale is installed on the test machines: one is compiled
        # into the test's folder.
        made = subprocess.run(["localedef", "-i", "de_DE", "-f", "ISO-8859-1",
                               os.path.join(self.dir.name, "de_DE.ISO-8859-1")], capture_output=True)
        if made.returncode not in (0, 1) or not os.path.isdir(os.path.join(self.dir.name, "de_DE.ISO-8859-1")):
            self.skipTest("cannot compile a Latin-1 locale: %s" % made.stderr.decode(errors="replace"))
        t = self.start(env={"LOCPATH": self.dir.name, "LANG": "de_DE.ISO-8859-1",
                            "LC_ALL": "de_DE.ISO-8859-1"}, utf8=False)
        t.wait_for("Keys read: 0", row=24)
        self.assertEqual(t.text(6, 1, 4), "┌──┐")
        self.assertEqual(t.text(10, 1, 11), "^v><??? éß\u00a0")  # Latin-1 has é, ß, NBSP
        self.assertIn("ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥??áíóúñÑªº¿?¬½¼¡«»", t.row_text(14))
        self.assertEqual(self.codes_for(t, "é".encode("latin-1")), [0x82])
        t.send("q")
        self.assertEqual(t.wait_exit(), 0)

    def test_pasted_text_is_not_read_as_keys(self):
        # screen's terminfo entry does not describe bracketed paste; the
        # mode is asked for all the same, as on any ANSI terminal.
        for term in ["xterm-256color", "screen"]:
            with self.subTest(term=term):
                t = self.start(term=term)
                t.wait_for("Keys read: 0", row=24)
                self.assertIn(PASTE_ON, bytes(t.output))
                self.assertEqual(self.codes_for(t, PASTE_BEGINS + b"qx\r" + PASTE_ENDS), [])
                self.assertEqual(self.codes_for(t, b"x"), [ord("x")])
                t.send("q")
                self.assertEqual(t.wait_exit(), 0)
                self.assert_restored(t)

    def test_special_keys_arrive_as_dos_codes(self):
        t = self.start()
        t.wait_for("Keys read: 0", row=24)
        for name, expected in KEY_CASES:
            with self.subTest(key=name):
                self.assertEqual(self.codes_for(t, key_bytes(name)), expected)
        for data, expected in TYPED_CASES:
            with self.subTest(typed=data):
                self.assertEqual(self.codes_for(t, data), expected)
        t.send("q")
        self.assertEqual(t.wait_exit(), 0)

    def test_lone_escape_arrives_without_a_following_key(self):
        t = self.start()
        t.wait_for("Keys read: 0", row=24)
        t.send_key("escape")
        t.wait_until(lambda: self.logged() == ["27"], what="Escape on its own")
        t.wait_for("last: 27", row=24)

    def test_screen_follows_the_program_at_each_key_read(self):
        t = self.start()
        t.wait_for("Keys read: 0", row=24)
        t.send("x")
        t.wait_for("X", row=22)
        self.assertEqual(t.pc_colours(22, 1), (14, 4))
        t.send("h")
        t.wait_until(lambda: not t.cursor()[2], what="the cursor to hide")
        t.send("h")
        t.wait_until(lambda: t.cursor() == (20, 13, True), what="the cursor back at 20,13")

    def test_changed_cells_leave_the_screen_a_full_redraw_draws(self):
        # Many small updates (moves from where the last one ended, colours
        # it left set, blanks of any text colour) against the same cells
        # drawn from a cleared screen: a new size redraws every cell.
        def look(t):
            cells = []
            for row in range(1, 26):
                for col in range(1, 81):
                    c = t.cell(row, col)
                    # A blank's text colour and weight show nowhere.
                    cells.append((c.char, c.bg, c.reverse) if c.char == " " else tuple(c))
            return cells
        for term, env in [("xterm-256color", None), ("xterm", None), ("linux", None),
                          ("xterm-256color", {"NO_COLOR": "1"})]:
            with self.subTest(term=term, env=env):
                t = self.start(term=term, env=env)
                t.wait_for("Keys read: 0", row=24)
                # Each key read shows the screen: sixty updates, one a key.
                t.send("u" * 60)
                t.wait_for("Keys read: 60", row=24)
                updated = look(t)
                for cols in (81, 80):
                    # A redraw writes every cell: at least a byte each.
                    before = len(t.output)
                    t.resize(25, cols)
                    t.wait_until(lambda: len(t.output) - before >= 80 * 25 - 1,
                                 what="the redraw at %d columns" % cols)
                    t.finish_frame(quiet=0.2)
                self.assertEqual(look(t), updated)

    def test_quit_restores_the_terminal(self):
        t = self.start()
        t.wait_for("Keys read: 0", row=24)
        t.send("hq")  # quit with the cursor hidden
        self.assertEqual(t.wait_exit(), 0)
        self.assert_restored(t)

    def test_ctrl_c_reaches_the_signal_trap_and_the_terminal_is_restored(self):
        t = self.start()
        t.wait_for("Keys read: 0", row=24)
        t.send_key("ctrl-c")
        self.assertEqual(t.wait_exit(), 3)
        self.assertIn("SIGINT", self.logged())
        self.assert_restored(t)

    def test_termination_signal_restores_the_terminal(self):
        t = self.start()
        t.wait_for("Keys read: 0", row=24)
        t.kill(signal.SIGTERM)
        self.assertEqual(t.wait_exit(), 3)
        self.assertIn("SIGTERM", self.logged())
        self.assert_restored(t)

    def test_small_terminal_shows_a_notice_until_enlarged(self):
        t = self.start(rows=20, cols=60)
        t.wait_for("Please enlarge the terminal")
        t.wait_for("80x25 (now 60x20)")
        t.wait_for("Keys are ignored until then.")
        self.assertNotIn("Console probe", "\n".join(t.screen.display))
        t.send("x")  # nobody could see what it did: dropped
        t.resize(25, 80)
        t.wait_for("Console probe", row=1)
        self.assertEqual(self.codes_for(t, b"x"), [ord("x")])
        self.assertEqual(self.logged(), [str(ord("x")), str(SENTINEL)], "a key typed under the notice was read")
        t.wait_for("X", row=22)
        self.assertNotIn("enlarge", "\n".join(t.screen.display))
        self.assertEqual(t.text(6, 1, 4), "╔══╗")
        t.resize(25, 79)
        t.wait_for("Please enlarge the terminal")
        t.resize(30, 100)
        t.wait_for("Console probe", row=1)
        self.assertEqual(t.text(8, 1, 4), "╚══╝")
        self.assertEqual(t.row_text(26).strip(), "")
        self.assertEqual(t.cursor(), (20, 13, True))

    def test_text_mode_can_be_left_and_taken_again(self):
        t = self.start()
        t.wait_for("Keys read: 0", row=24)
        t.send("xr")
        t.wait_for("Keys read: 2", row=24)
        out = bytes(t.output)
        shell = out.find(b"Back in the shell")
        self.assertGreater(shell, out.find(key_bytes_cap("rmcup")))
        self.assertGreater(out.rfind(key_bytes_cap("smcup")), shell)
        self.assertEqual(t.text(6, 1, 4), "╔══╗")
        self.assertEqual(self.codes_for(t, key_bytes("up")), [224, 0x48])
        t.send("q")
        self.assertEqual(t.wait_exit(), 0)
        self.assert_restored(t)

    def test_unknown_or_unaddressable_terminal_type_is_refused_clearly(self):
        for term, reason in [("no-such-terminal-type", b"is unknown"), ("dumb", b"cannot move the cursor")]:
            with self.subTest(term=term):
                t = self.start(term=term)
                self.assertEqual(t.wait_exit(), 2)
                self.assertIn(b"terminal type '" + term.encode() + b"' " + reason, bytes(t.output))
                self.assertNotIn(b"\x1b", bytes(t.output))
                self.assertEqual(t.termios(), t.initial_termios)

    def test_output_that_is_not_a_terminal_is_refused_clearly(self):
        result = subprocess.run([PROBE], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"standard output is not a terminal", result.stderr)
        self.assertEqual(result.stdout, b"")


def key_bytes_cap(cap, term="xterm-256color"):
    return terminfo_string(cap, term) or b"\0never"


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: console_probe_test.py PATH/TO/console-probe [unittest args]")
    PROBE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
