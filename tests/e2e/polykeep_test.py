"""End-to-end tests: the real polykeep in an 80x25 pseudo-terminal, in a fresh
folder, with a scripted instrument on a Unix socket as its MIDI connection.

    POLYKEEP=build/polykeep ISAMCHECK=build/isamcheck /usr/bin/python3 polykeep_test.py [Class]
"""

import contextlib
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instrument import Instrument, VirtualJuno, parameter_change, patch_dump, tone  # noqa: E402
from terminal import PASTE_ON, Terminal  # noqa: E402

POLYKEEP = os.path.abspath(os.environ.get("POLYKEEP", "build/polykeep"))
ISAMCHECK = os.path.abspath(os.environ.get("ISAMCHECK", "build/isamcheck"))
VIRTUAL_JUNO = os.path.abspath(os.environ.get("VIRTUAL_JUNO", "build/virtual-juno"))

NO_SAVE = "Can't Save: No valid Patch or Instrument must first be set"
BULK_PROMPT = "Select patches on Juno, Press a key to finish"


def patch_text(number):
    if number >= 128:
        return " --"
    group = "A" if number < 64 else "B"
    p = number % 64
    return "%s%d%d" % (group, p // 8 + 1, p % 8 + 1)


# The layer's lock ranges in the index file (isam/FORMAT.md).
CALL_LOCKS = 0x3FF00000
OPEN_LOCKS = 0x40000000
LOCK_RANGE = 65536


class HeldLock:
    """Another program's lock on the index file: exclusive on a whole range
    (a changing call, an exclusive open) or shared on one byte of it (a
    reading call). POSIX record locks and the layer's open-file-description
    locks refuse each other."""

    def __init__(self, folder, start, exclusive=True):
        self.f = open(os.path.join(folder, "DadoZado.idx"), "r+b")
        kind = fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH
        length = LOCK_RANGE if exclusive else 1
        fcntl.lockf(self.f, kind | fcntl.LOCK_NB, length, start if exclusive else start + LOCK_RANGE - 1)

    def release(self):
        if self.f:
            self.f.close()
            self.f = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


class Session:
    """One run of the program with its instrument."""

    def __init__(self, folder, env=None, argv=None, instrument=True, rows=25, term="xterm-256color"):
        self.folder = folder
        self.juno = None
        full_env = {"ISAMBUFS": "8"}
        if instrument:
            sock = os.path.join(folder, "juno.sock")
            if os.path.exists(sock):
                os.unlink(sock)
            self.juno = Instrument(sock)
            full_env["POLYKEEP_MIDI"] = "unix:" + sock
        else:
            full_env["POLYKEEP_MIDI"] = "none"
        full_env.update(env or {})
        self.t = Terminal(argv or [POLYKEEP], cwd=folder, env=full_env, rows=rows, term=term)

    def close(self):
        self.t.close()
        if self.juno:
            self.juno.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- screen ------------------------------------------------------------

    def wait_panel(self, skip_title=True):
        if skip_title:
            self.t.wait_for("Polykeep", timeout=20)
            self.t.send(" ")  # ends the title's pause; the key is swallowed
        self.t.wait_for("Bulk Save", row=24, timeout=20)
        self.t.wait_for("Quit", row=25, timeout=20)
        # The panel is drawn after the file is open and thru has been sent.
        self.t.wait_for("Off", row=2)
        if self.juno:
            deadline = time.monotonic() + 30
            while not self.juno.connected.is_set():
                assert time.monotonic() < deadline, "the instrument never took the connection"
                time.sleep(0.01)

    def message(self):
        return self.t.row_text(23).strip()

    def wait_message(self, text, timeout=15):
        self.t.wait_until(lambda: self.message() == text, timeout, "message %r" % text)

    def field(self, row):
        return self.t.text(row, 18, 60).rstrip()

    def patch_field(self):
        return self.t.text(2, 59, 3)

    def slider_value(self, byte):
        columns = [2, 6, 13, 16, 28, 36, 39, 45, 48, 51, 57, 61, 64, 67, 70, 25]
        return self.t.text(18, columns[byte], 2)

    def wait_tone(self, data, patch=None):
        """Waits until the panel shows the tone's slider values (and patch)."""
        def shown():
            if patch is not None and self.patch_field() != patch_text(patch):
                return False
            return all(self.slider_value(i) == "%02X" % data[i] for i in range(16))
        self.t.wait_until(shown, 15, "tone %s on the panel" % bytes(data).hex())

    def wait_cursor(self, shown):
        """Waits until the cursor is shown (a field editor is open) or hidden."""
        self.t.wait_until(lambda: self.t.screen.cursor.hidden != shown, 15,
                          "cursor %s" % ("shown" if shown else "hidden"))

    def type(self, text):
        for ch in text:
            self.t.send(ch)

    def dump_in(self, data, patch=0, channel=0, kind=0x30, settle=0.25):
        self.juno.send(patch_dump(data, patch, channel, kind))
        self.wait_tone(data, patch if kind == 0x30 else 128)
        time.sleep(settle)  # the lookup follows the drawing

    def abort(self, how):
        """Ends the run with Ctrl-C ("ctrl-c") or a signal; returns the exit
        status, having checked the text every abort ends with."""
        if how == "ctrl-c":
            self.t.send("\x03")
        else:
            self.t.kill(how)
        status = self.t.wait_exit(20)
        assert b"Abort received, exiting" in self.t.output, self.t.output[-200:]
        return status

    def quit(self, key="q"):
        self.t.send(key)
        return self.t.wait_exit(20)


def isamcheck(folder, *args):
    return subprocess.run([ISAMCHECK, *args, os.path.join(folder, "DadoZado")],
                          capture_output=True, text=True, timeout=60)


def stored_patches(folder):
    """(tone hex, description, instrument) of every stored patch, in key order."""
    out = isamcheck(folder, "--dump")
    assert out.returncode == 0, out.stderr
    rows = []
    for line in out.stdout.splitlines():
        m = re.match(r'^\s*\d+\s+([0-9a-fA-F]{36})\s+"(.*)"\s+"(.*)"\s*$', line)
        if m:
            rows.append((m.group(1).lower(), m.group(2), m.group(3)))
    return rows


# The two ways a library is read-only for a program started from a test run
# as root, which ignores file permissions: a read-only bind mount of the folder
# in a private mount namespace, or another user who may read it but not write
# it. Each is the start of a command line for the folder.
READ_ONLY_WAYS = ("a read-only mount", "another user's folder")


def read_only_argv(way, folder):
    """The argv prefix that runs a program on folder made read-only in that
    way, or a reason why this machine cannot (then the test skips)."""
    if os.geteuid() != 0:
        return None, "needs root to mount or to change user"
    if way == READ_ONLY_WAYS[0]:
        if shutil.which("unshare") is None or subprocess.run(
                ["unshare", "-m", "true"], capture_output=True).returncode != 0:
            return None, "no private mount namespace here (unshare -m)"
        # The folder is entered again after the mount: a working folder taken
        # before it is still the writable one beneath.
        return ["unshare", "-m", "sh", "-c", 'mount --bind -o ro "$0" "$0" && cd "$0" && exec "$@"',
                folder], None
    if shutil.which("setpriv") is None:
        return None, "no setpriv to run as another user"
    # The test's folders on the way may be entered by others (mkdtemp makes
    # them private); the library's folder and files may only be read.
    path = os.path.dirname(folder)
    while path.startswith(tempfile.gettempdir() + "/"):
        os.chmod(path, os.stat(path).st_mode | 0o005)
        path = os.path.dirname(path)
    os.chmod(folder, 0o755)
    for name in os.listdir(folder):
        full = os.path.join(folder, name)
        if os.path.isfile(full):
            os.chmod(full, 0o644)
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"], None


def folder_state(folder):
    """Every name in the folder with its bytes (None for a folder or socket)."""
    out = {}
    for name in sorted(os.listdir(folder)):
        full = os.path.join(folder, name)
        if os.path.isfile(full):
            with open(full, "rb") as f:
                out[name] = f.read()
        else:
            out[name] = None
    return out


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="polykeep-e2e-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def assert_clean(self):
        out = isamcheck(self.folder)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)


class StartUp(Folder):
    def test_first_start_creates_the_pair_under_the_title(self):
        with Session(self.folder) as s:
            # Where: a start in another folder than meant makes a new library.
            s.t.wait_for("No existing patch file, creating DadoZado in " + os.path.realpath(self.folder),
                         row=23, timeout=20)
            self.assertIn("Polykeep", s.t.row_text(10))  # the title box is still there
            s.wait_panel(skip_title=False)
            self.assertEqual(s.patch_field(), "A11")
            self.assertEqual(s.slider_value(0), "00")
            self.assertEqual(s.quit(), 0)
        self.assertEqual(os.path.getsize(os.path.join(self.folder, "DadoZado.idx")), 2048)
        self.assert_clean()

    def test_without_the_interface_the_run_ends_before_the_file(self):
        with Session(self.folder, env={"POLYKEEP_MPU": "absent"}) as s:
            self.assertEqual(s.t.wait_exit(20), 1)
            self.assertIn(b"MPU-401 will not reset - it may not be connected", s.t.output)
        self.assertFalse([f for f in os.listdir(self.folder) if f.startswith("DadoZado")])

    def test_an_unreachable_connection_ends_the_run_at_once(self):
        sock = os.path.join(self.folder, "nobody.sock")
        t = Terminal([POLYKEEP], cwd=self.folder, env={"POLYKEEP_MIDI": "unix:" + sock})
        try:
            self.assertEqual(t.wait_exit(20), 1)
            self.assertIn(sock.encode(), t.output)
        finally:
            t.close()
        self.assertFalse([f for f in os.listdir(self.folder) if f.startswith("DadoZado")])

    def test_instrument_going_away_is_a_pulled_cable(self):
        with Session(self.folder) as s:
            s.wait_panel()
            s.juno.send(patch_dump(tone(3), patch=9)[:10])  # half a dump, then the cable goes
            s.juno.close()
            time.sleep(1.5)
            s.t.send("a")  # sends into nothing
            s.t.send("j")
            s.wait_message("Randomised Patch")
            self.assertEqual(s.quit(), 0)

    def test_help_and_back(self):
        with Session(self.folder) as s:
            s.wait_panel()
            for key in ["h", "up"]:  # cursor up's scan code is that of H
                if key == "up":
                    s.t.send_key("up")
                else:
                    s.t.send(key)
                s.t.wait_for("Command Help", row=1)
                s.t.wait_for("Press a Key to return to display.", row=25)
                s.t.send("x")
                s.t.wait_for("Bulk Save", row=24)
                s.t.wait_for("Roland JUNO - 106", row=1)
            self.assertEqual(s.quit(), 0)

    def test_quit_keys_end_with_status_zero(self):
        for key in ["q", "Q", "\x1b", "\x1b[6~"]:  # Page Down is the scan code of Q
            with self.subTest(key=key), Session(self.folder) as s:
                s.wait_panel()
                s.t.send("g")  # does nothing
                self.assertEqual(s.quit(key), 0)

    def test_signals_on_the_title_restore_the_terminal_and_abort(self):
        # The title's pause comes before the interface is started, which is
        # where the trap used to be installed.
        for how in ["ctrl-c", signal.SIGTERM, signal.SIGHUP]:
            with self.subTest(how=how), Session(self.folder) as s:
                s.t.wait_for("Polykeep", row=10, timeout=20)
                self.assertEqual(s.abort(how), 1)
                self.assertEqual(s.t.restore_faults(), [])

    def test_a_terminal_that_cannot_address_the_cursor_is_refused(self):
        with Session(self.folder, instrument=False, term="dumb") as s:
            self.assertEqual(s.t.wait_exit(20), 1)
            out = bytes(s.t.output)
            self.assertEqual(out.count(b"\n"), 1, out)
            self.assertIn(b"terminal type 'dumb' cannot move the cursor", out)
            self.assertNotIn(b"\x1b", out)
            self.assertEqual(s.t.restore_faults(), [])
        self.assertFalse([f for f in os.listdir(self.folder) if f.startswith("DadoZado")])

    def test_a_damaged_pair_is_reported_and_left_untouched(self):
        with Session(self.folder) as s:
            s.wait_panel()
            s.quit()
        idx = os.path.join(self.folder, "DadoZado.idx")
        with open(idx, "r+b") as f:
            f.write(b"\x00\x00")
        before = {n: open(os.path.join(self.folder, n), "rb").read()
                  for n in ("DadoZado.idx", "DadoZado.dat")}
        with Session(self.folder) as s:
            self.assertEqual(s.t.wait_exit(20), 1)
            self.assertIn(b"ISAM error 105: Corrupted isam file\r\n"
                          b"In function main - isopen, for file DadoZado.\r\n"
                          b"The patch file is damaged: polykeep repair rebuilds it", s.t.output)
            self.assertNotIn(b"creating", s.t.output)
        for n, data in before.items():
            self.assertEqual(open(os.path.join(self.folder, n), "rb").read(), data, n)


class Patches(Folder):
    def test_capture_name_save_recognise_resave_erase(self):
        a = tone(1)
        with Session(self.folder) as s:
            s.wait_panel()
            s.t.send("s")
            s.wait_message(NO_SAVE)
            s.dump_in(a, patch=0x25)
            self.assertEqual(s.patch_field(), "A56")
            s.t.send("i")
            s.type("pIANO\r")
            s.t.wait_for("Piano", row=21)
            s.t.send("d")
            s.type("Warm pad\r")
            s.t.send("s")
            s.wait_message("Saved Patch")

            # The same tone from another patch button is recognised.
            s.t.send("d")
            s.wait_cursor(shown=True)  # the editor is open
            s.t.send("\x1b")  # cancels: the description stays as it was
            # Nothing else shows that the editor has closed, and a dump that
            # comes while it is open is lost, as with the real interface.
            s.wait_cursor(shown=False)
            self.assertEqual(s.field(22), "Warm pad")
            s.dump_in(tone(2), patch=3)
            self.assertEqual(s.field(21), "")
            s.dump_in(a, patch=0x10)
            self.assertEqual(s.patch_field(), "A31")
            s.t.wait_for("Piano", row=21)
            self.assertEqual(s.field(22), "Warm pad")
            s.t.send("s")
            s.wait_message("Resaved Patch")

            # A single-parameter change makes another tone, not on file.
            s.juno.send(parameter_change(5, 0x40, channel=3))
            s.t.wait_for("(Modified)", row=2)
            s.t.wait_until(lambda: s.field(21) == "", 10, "fields cleared")
            self.assertEqual(s.slider_value(5), "40")

            s.dump_in(a, patch=0x10)
            s.t.send("e")
            s.wait_message("Erased Patch")
            s.t.send("e")
            s.wait_message("Patch is not on file")
            s.t.send("s")  # the record in memory still has its texts
            s.wait_message("Saved Patch")
            self.assertEqual(s.quit(), 0)
        self.assertEqual(stored_patches(self.folder),
                         [(bytes(a).hex(), "Warm pad", "Piano")])
        self.assert_clean()

    def saved(self, s, data, description):
        s.dump_in(data, patch=3)
        s.t.send("i")
        s.type("strings\r")
        s.t.wait_for("Strings", row=21)
        s.t.send("d")
        s.type(description + "\r")
        s.t.send("s")
        s.wait_message("Saved Patch")

    def test_a_paste_is_typed_into_the_field_never_run_as_commands(self):
        data = tone(7)
        with Session(self.folder) as s:
            s.wait_panel()
            self.saved(s, data, "x")
            # On the panel a paste is ignored: "e" would erase the patch.
            s.t.send(b"\x1b[200~e\r\x1b[201~")
            s.t.send("d")
            s.wait_cursor(shown=True)
            # In the editor (overwriting the "x"): typed up to the first line
            # end, which ends the field; the rest ("excellent": e erases, c
            # opens the channel editor...) is dropped.
            s.t.send(b"\x1b[200~Fat bass\rexcellent\r\x1b[201~")
            s.wait_cursor(shown=False)
            s.t.wait_for("Fat bass", row=22)
            s.t.send("s")
            s.wait_message("Resaved Patch")
            self.assertEqual(s.quit(), 0)
            self.assertEqual(s.t.restore_faults(), [])
            self.assertIn(PASTE_ON, s.t.output)
        self.assertEqual(stored_patches(self.folder), [(bytes(data).hex(), "Fat bass", "Strings")])

    def test_keys_are_dropped_while_the_terminal_is_too_small(self):
        data = tone(8)
        with Session(self.folder) as s:
            s.wait_panel()
            self.saved(s, data, "Kept")
            s.t.resize(24, 80)  # what most terminals open with
            s.t.wait_for("Please enlarge the terminal")
            s.t.wait_for("resize -s 25 80")
            s.t.wait_for("tmux set status off")
            s.t.send("e")  # would erase the patch unseen
            s.t.send("l")  # would open the list
            time.sleep(0.5)
            s.t.resize(25, 80)
            s.t.wait_for("Bulk Save", row=24)
            self.assertEqual(s.message(), "Saved Patch")
            self.assertEqual(s.field(22), "Kept")
            s.t.resize(24, 80)
            s.t.wait_for("Please enlarge the terminal")
            self.assertEqual(s.abort("ctrl-c"), 1)  # Ctrl-C still ends the run
            self.assertEqual(s.t.restore_faults(), [])
        self.assertEqual(stored_patches(self.folder), [(bytes(data).hex(), "Kept", "Strings")])

    def test_channel_entry(self):
        with Session(self.folder) as s:
            s.wait_panel()
            s.t.send("c")
            s.type("16\r")
            s.t.wait_for("16", row=2)
            self.assertEqual(s.t.text(2, 28, 2), "16")
            s.t.send("c")
            s.type("17\r")
            time.sleep(0.3)
            self.assertEqual(s.t.text(2, 28, 2), "16")
            s.t.send("a")  # the audition note goes out on channel 16
            s.juno.wait_for_bytes(b"\x9f\x3c\x40")
            s.t.send("n")
            s.juno.wait_for_bytes(b"\x8f\x3c\x40\x9f\x3d\x40")
            s.t.wait_for("C#3", row=2)
            self.assertEqual(s.quit(), 0)

    def test_bulk_save_stores_new_tones_only(self):
        first, manual, second = tone(10), tone(11), tone(12)
        with Session(self.folder) as s:
            s.wait_panel()
            s.t.send("b")
            s.wait_message(BULK_PROMPT)
            s.dump_in(first, patch=0x41)
            s.dump_in(manual, kind=0x31)
            s.dump_in(first, patch=0x41)  # on file now: nothing stored
            s.dump_in(second, patch=0)
            s.t.wait_for("Bulk save", row=21)
            s.t.send("x")
            s.wait_message("Bulk save stored 2 patches")
            self.assertEqual(s.quit(), 0)
        rows = {t: (d, i) for t, d, i in stored_patches(self.folder)}
        self.assertEqual(set(rows), {bytes(first).hex(), bytes(second).hex()})
        stamp = r" \d\d:\d\d \d\d/\d\d/\d\d$"
        self.assertRegex(rows[bytes(first).hex()][0], r"^B12" + stamp)
        self.assertRegex(rows[bytes(second).hex()][0], r"^A11" + stamp)
        self.assertEqual({i for _, i in rows.values()}, {"Bulk save"})
        self.assert_clean()


class Keys(Folder):
    """What the screen shows is what is stored, and keys the PC would not
    deliver do nothing."""

    def saved(self, s, data, instrument, description):
        s.dump_in(data, patch=3)
        s.t.send("i")
        s.type(instrument + "\r")
        s.t.wait_for(instrument.capitalize(), row=21)
        s.t.send("d")
        s.type(description + "\r")
        s.t.send("s")
        s.wait_message("Saved Patch")

    def test_escape_cancels_an_entry(self):
        data = tone(20)
        with Session(self.folder) as s:
            s.wait_panel()
            self.saved(s, data, "strings", "Warm pad")
            for key, row, typed, kept in [("d", 22, "Cold", "Warm pad"), ("i", 21, "bass", "Strings")]:
                s.t.send(key)
                s.wait_cursor(shown=True)
                s.type(typed)
                s.t.wait_until(lambda: s.field(row).startswith(typed), 10, "typed into the field")
                s.t.send("\x1b")
                s.wait_cursor(shown=False)
                self.assertEqual(s.field(row), kept)
            s.t.send("s")
            s.wait_message("Resaved Patch")
            self.assertEqual(s.quit(), 0)
        self.assertEqual(stored_patches(self.folder), [(bytes(data).hex(), "Warm pad", "Strings")])

    def test_after_erase_an_entry_shows_the_kept_text(self):
        data = tone(21)
        with Session(self.folder) as s:
            s.wait_panel()
            self.saved(s, data, "organ", "ABCDEFGHIJ")
            s.t.send("e")
            s.wait_message("Erased Patch")
            self.assertEqual((s.field(21), s.field(22)), ("", ""))  # blank, kept for a save
            s.t.send("d")
            s.wait_cursor(shown=True)
            s.t.wait_until(lambda: s.field(22) == "ABCDEFGHIJ", 10, "the kept description shown")
            self.assertEqual(s.field(21), "")  # the other field is not the entry's
            s.type("xy\r")
            s.wait_cursor(shown=False)
            self.assertEqual(s.field(22), "xyCDEFGHIJ")
            s.t.send("s")
            s.wait_message("Saved Patch")
            self.assertEqual(s.quit(), 0)
        self.assertEqual(stored_patches(self.folder), [(bytes(data).hex(), "xyCDEFGHIJ", "Organ")])

    def test_alt_keys_and_unknown_sequences_do_nothing(self):
        data = tone(22)
        with Session(self.folder) as s:
            s.wait_panel()
            self.saved(s, data, "brass", "Kept")
            # Alt+x, Alt+q, Alt+e (erase), Alt+] (its scan code is Escape's),
            # Alt+2, a made-up control sequence, an unknown SS3 key, a focus
            # report, an answer to a colour query.
            for keys in [b"\x1bx", b"\x1bq", b"\x1be", b"\x1b]", b"\x1b2", b"\x1b[99;7q",
                         b"\x1bOz", b"\x1b[I", b"\x1b]11;rgb:0000/0000/0000\x07"]:
                with self.subTest(keys=keys):
                    s.t.send(keys)
                    time.sleep(0.2)
                    self.assertIsNone(s.t.process.poll(), "the program ended")
                    self.assertEqual(s.message(), "Saved Patch")
                    self.assertEqual(s.field(22), "Kept")
            s.t.send("h")  # still running and reading keys
            s.t.wait_for("Command Help", row=1)
            s.t.send("\x1bq")  # leaves the help, as any key; then nothing
            s.t.wait_for("Bulk Save", row=24)
            time.sleep(0.2)
            self.assertIsNone(s.t.process.poll(), "the program ended")
            self.assertEqual(s.quit("\x1b"), 0)  # Escape alone still quits
        self.assertEqual(stored_patches(self.folder), [(bytes(data).hex(), "Kept", "Brass")])

    def test_control_codes_never_reach_a_field(self):
        data = tone(23)
        with Session(self.folder) as s:
            s.wait_panel()
            s.dump_in(data, patch=3)
            s.t.send("i")
            s.type("pi\x15an\x01o\r")
            s.t.wait_for("Piano", row=21)
            s.t.send("d")
            s.wait_cursor(shown=True)
            s.type("So\x02ft ")
            s.t.send(b"\x1b[200~pa\x15d\x1b\x7f\x1b[201~")  # a paste, with controls
            s.t.send("\r")
            s.wait_cursor(shown=False)
            self.assertEqual(s.field(22), "Soft pad")
            s.t.send("s")
            s.wait_message("Saved Patch")
            self.assertEqual(s.quit(), 0)
        self.assertEqual(stored_patches(self.folder), [(bytes(data).hex(), "Soft pad", "Piano")])


class Aborts(Folder):
    """A run ended from outside during a bulk save (the longest of the patch
    tests, in a class of its own so that it runs beside them)."""

    def test_abort_keeps_every_saved_patch(self):
        for how in ["ctrl-c", signal.SIGTERM, signal.SIGHUP]:
            with self.subTest(how=how):
                folder = tempfile.mkdtemp(prefix="polykeep-e2e-")
                try:
                    with Session(folder) as s:
                        s.wait_panel()
                        s.t.send("b")
                        s.wait_message(BULK_PROMPT)
                        for n in range(30):  # enough for the index to split
                            s.juno.send(patch_dump(tone(40 + n), patch=n))
                            s.wait_tone(tone(40 + n), n)
                            time.sleep(0.05)
                        s.t.wait_for("Bulk save", row=21)
                        self.assertEqual(s.abort(how), 1)
                    out = isamcheck(folder)
                    self.assertEqual(out.returncode, 0, out.stdout)
                    self.assertEqual(len(stored_patches(folder)), 30)
                finally:
                    shutil.rmtree(folder, ignore_errors=True)


class Listing(Folder):
    COUNT = 25

    def fill(self, s):
        s.t.send("b")
        s.wait_message(BULK_PROMPT)
        for n in range(self.COUNT):
            s.juno.send(patch_dump(tone(100 + n), patch=n))
            s.wait_tone(tone(100 + n), n)
            time.sleep(0.05)
        s.t.wait_for("Bulk save", row=21)
        s.t.send("x")
        s.t.wait_until(lambda: s.message().startswith("Bulk save stored "), 10, "bulk save ended")

    def highlighted(self, s):
        for row in range(2, 22):
            if s.t.pc_colours(row, 6)[1] == 7:  # light grey: the highlight
                return int(s.t.text(row, 2, 3))
        return None

    def sent_tone(self, s, entry, start):
        """Waits for the dump of list entry n (1-based) to reach the instrument."""
        return s.juno.wait_for_bytes(patch_dump(tone(100 + entry - 1)), start=start)

    def test_list_move_page_audition_choose(self):
        with Session(self.folder) as s:
            s.wait_panel()
            self.fill(s)
            s.juno.clear()
            s.t.send("l")
            s.t.wait_for("%d Patches on File" % self.COUNT, row=1)
            at = self.sent_tone(s, 1, 0)
            s.t.wait_until(lambda: self.highlighted(s) == 1, 10, "entry 1 highlighted")
            s.t.send_key("down")
            at = self.sent_tone(s, 2, at)
            s.t.wait_until(lambda: self.highlighted(s) == 2, 10, "entry 2 highlighted")
            s.t.send_key("pgdn")  # past the end: the last page, same cursor row
            s.t.wait_until(lambda: self.highlighted(s) == 7, 10, "entry 7 highlighted")
            at = self.sent_tone(s, 7, at)
            self.assertEqual(s.t.text(2, 2, 3), "  6")
            s.t.send("a")
            s.juno.wait_for_bytes(b"\x90\x3c\x40", start=at)
            s.t.send("A")
            s.juno.wait_for_bytes(b"\x80\x3c\x40", start=at)
            s.t.send("\r")
            s.t.wait_for("Bulk Save", row=24)
            s.t.wait_for("Bulk save", row=21)
            s.wait_tone(tone(106))
            # Chosen from the list: the instrument is set, so F lists its patches.
            s.t.send("f")
            s.t.wait_for("%d Bulk save on File" % self.COUNT, row=1)
            s.t.send_key("down")
            s.t.wait_until(lambda: self.highlighted(s) == 2, 10, "entry 2 highlighted")
            mark = len(s.juno.bytes_received())
            s.t.send("\x1b")  # the current tone goes back to the instrument
            self.sent_tone(s, 7, mark)
            s.t.wait_for("Bulk Save", row=24)
            s.t.send("s")
            s.wait_message("Resaved Patch")
            self.assertEqual(s.quit(), 0)
        self.assert_clean()

    def test_empty_file_and_no_instrument(self):
        with Session(self.folder) as s:
            s.wait_panel()
            note = "Connected to unix:" + os.path.join(self.folder, "juno.sock")
            s.wait_message(note)
            s.t.send("f")  # no instrument yet: nothing at all
            time.sleep(0.3)
            self.assertEqual(s.message(), note)
            s.t.send("l")
            s.wait_message("The Patch file is empty")
            s.t.send("i")
            s.type("organ\r")
            s.t.send("f")
            s.wait_message("No Patches of Organ")
            self.assertEqual(s.quit(), 0)


class Sequences(Folder):
    NOTES = [(0.0, b"\x90\x3c\x40"), (0.30, b"\x80\x3c\x40"), (0.45, b"\x90\x40\x50"),
             (0.80, b"\x80\x40\x40"), (1.00, b"\x90\x43\x60"), (1.30, b"\x80\x43\x40")]

    def test_record_then_play_back(self):
        with Session(self.folder) as s:
            s.wait_panel()
            s.t.send("p")
            s.wait_message("There is no sequence to play back")
            s.t.send("r")
            s.wait_message("Start recording")
            time.sleep(0.2)
            start = time.monotonic()
            for at, msg in self.NOTES:
                time.sleep(max(0.0, start + at - time.monotonic()))
                s.juno.send(msg)
            time.sleep(0.3)
            s.t.send("x")
            s.wait_message("Recording stopped")
            seq = open(os.path.join(self.folder, "DadoZado.seq"), "rb").read()
            self.assertEqual(seq[-1], 0xFC)

            s.juno.clear()
            s.t.send("p")
            s.wait_message("Playing Sequence")
            s.wait_message("Sequence Stopped", timeout=20)
            got = self.notes(s.juno.timed_bytes())
            self.assertEqual([m for _, m in got], [m for _, m in self.NOTES])
            # Played back within a few 5 ms clocks of the recorded times, and
            # close to the times they were played in.
            recorded = self.recorded_times(seq)
            self.assertEqual(len(recorded), len(self.NOTES))
            t0, r0 = got[0][0], recorded[0]
            for (when, _), clock, (at, _) in zip(got, recorded, self.NOTES):
                self.assertAlmostEqual(when - t0, (clock - r0) * 0.005, delta=0.03)
                self.assertAlmostEqual(when - t0, at, delta=0.1)
            self.assertEqual(s.quit(), 0)

    def test_a_take_ended_by_the_run_ending(self):
        # A run stopped during a take by a signal it traps (SIGTERM here, as
        # SIGHUP when the terminal closes) keeps the take as the sequence; a
        # SIGKILL, after which nothing runs, keeps the sequence before it and
        # leaves the cut take beside it.
        before = bytes([0x00, 0x90, 0x30, 0x40, 0x00, 0xFC])  # one note-on
        seq = os.path.join(self.folder, "DadoZado.seq")
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(sig):
                with open(seq, "wb") as f:
                    f.write(before)
                with Session(self.folder) as s:
                    s.wait_panel()
                    s.t.send("r")
                    s.wait_message("Start recording")
                    for _, msg in self.NOTES[:2]:
                        s.juno.send(msg)
                    time.sleep(0.5)  # the interface passes them on
                    s.t.kill(sig)
                    s.t.wait_exit()
                    with open(seq, "rb") as f:
                        kept = f.read()
                    if sig == signal.SIGTERM:
                        self.assertEqual(len(self.recorded_times(kept)), 2)  # the two notes played
                        self.assertFalse(os.path.exists(seq + ".new"))
                    else:
                        self.assertEqual(kept, before)
                        self.assertTrue(os.path.exists(seq + ".new"))
                        os.remove(seq + ".new")

    def test_an_empty_take_keeps_the_sequence(self):
        before = bytes([0x00, 0x90, 0x30, 0x40, 0x10, 0x80, 0x30, 0x40, 0x00, 0xFC])
        seq = os.path.join(self.folder, "DadoZado.seq")
        with open(seq, "wb") as f:
            f.write(before)
        with Session(self.folder) as s:
            s.wait_panel()
            s.t.send("r")
            s.wait_message("Start recording")
            time.sleep(0.3)
            s.t.send("x")
            s.wait_message("Nothing recorded; the sequence is kept")
            self.assertEqual(s.quit(), 0)
        with open(seq, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertFalse(os.path.exists(seq + ".new"))

    @staticmethod
    def recorded_times(seq):
        """The clock of every channel message in a recording."""
        clock, times, i, running = 0, [], 0, 0
        while i < len(seq):
            b = seq[i]
            if b == 0xF8:
                clock += 240
                i += 1
                continue
            clock += b
            i += 1
            if i >= len(seq):
                break
            status = seq[i]
            if status in (0xF9, 0xFC):
                i += 1
                continue
            if status & 0x80:
                running = status
                i += 1
            times.append(clock)
            i += 1 if (running & 0xE0) == 0xC0 else 2
        return times

    @staticmethod
    def notes(timed):
        """Channel messages (3 bytes, note on/off) with the time of their status."""
        out = []
        i = 0
        while i < len(timed):
            t, b = timed[i]
            if b & 0xF0 in (0x80, 0x90) and i + 2 < len(timed) + 0:
                out.append((t, bytes([b, timed[i + 1][1], timed[i + 2][1]])))
                i += 3
            else:
                i += 1
        return out


class WithVirtualJuno(Folder):
    """The program with the stand-in instrument, which has its own message code."""

    @contextlib.contextmanager
    def panel(self):
        """The program past its title, connected to a virtual Juno-106."""
        sock = os.path.join(self.folder, "vj.sock")
        juno = VirtualJuno(VIRTUAL_JUNO, sock)
        try:
            t = Terminal([POLYKEEP], cwd=self.folder, env={"POLYKEEP_MIDI": "unix:" + sock})
            try:
                t.wait_for("Polykeep", timeout=20)
                t.send(" ")
                t.wait_for("Bulk Save", row=24, timeout=20)
                time.sleep(0.5)
                yield t, juno
            finally:
                t.close()
        finally:
            juno.stop()

    def test_select_audition_and_send_back(self):
        with self.panel() as (t, juno):
            juno.say("select B88")
            t.wait_for("Patch: B88", row=2)
            juno.say("manual")
            t.wait_for("Patch:  --", row=2)
            juno.say("param 5 0x40")
            t.wait_for("(Modified)", row=2)
            t.wait_until(lambda: t.text(18, 36, 2) == "40", 10, "the changed slider")
            t.send("a")
            juno.wait_log(r"noteon ch=1 note=60")
            t.send("j")  # a random tone goes to the instrument as a patch dump
            juno.wait_log(r"dump type=30 ch=1")
            t.send("q")
            self.assertEqual(t.wait_exit(20), 0)

    def test_a_clock_inside_a_dump_still_gives_the_tone(self):
        # A sequencer's clock merged into the instrument's cable puts
        # real-time bytes inside its dumps, as MIDI allows.
        with self.panel() as (t, juno):
            juno.say("select B88")
            t.wait_for("Patch: B88", row=2)
            sliders = t.row_text(18)
            juno.say("select A11")
            t.wait_for("Patch: A11", row=2)
            self.assertNotEqual(t.row_text(18), sliders)
            juno.say("clock on", "select B88")
            t.wait_for("Patch: B88", row=2)
            self.assertEqual(t.row_text(18), sliders)
            t.send("q")
            self.assertEqual(t.wait_exit(20), 0)


class FullDisk(Folder):
    """The program on a small file system with no room left, on a copy of a
    library of 45 bulk-saved patches, which fill exactly one 4096-byte page
    of the data file: the next save needs space the disk no longer has."""

    DISK_FULL = "Disk full: the patch was not stored"

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            raise unittest.SkipTest("needs root and unshare to mount a small file system")
        cls.seed = tempfile.mkdtemp(prefix="polykeep-e2e-seed-")
        cls.addClassCleanup(shutil.rmtree, cls.seed, True)
        with Session(cls.seed) as s:
            s.wait_panel()
            s.t.send("b")
            s.wait_message(BULK_PROMPT)
            for n in range(45):
                s.juno.send(patch_dump(tone(200 + n), patch=n % 128))
                s.wait_tone(tone(200 + n), n % 128)
                time.sleep(0.05)
            s.t.wait_for("Bulk save", row=21)
            s.t.send("x")
            s.t.wait_until(lambda: s.message().startswith("Bulk save stored "), 10, "bulk save ended")
            assert s.quit() == 0
        cls.seed_patches = stored_patches(cls.seed)
        assert len(cls.seed_patches) == 45, cls.seed_patches

    def run_on_full_disk(self, commands):
        """Runs the program on a copy of the seed library on a full disk;
        commands(terminal, instrument) drives it and returns once the program
        has ended, with its exit status. The pair (and a journal, if one was
        left) is copied out to self.out afterwards."""
        disk = os.path.join(self.folder, "disk")
        self.out = os.path.join(self.folder, "out")
        os.mkdir(disk)
        os.mkdir(self.out)
        script = (
            'mount -t tmpfs -o size=64k tmpfs "$1" || exit 99; '
            'cp "$2"/DadoZado.idx "$2"/DadoZado.dat "$1"/ && cd "$1" && '
            '(dd if=/dev/zero of=filler bs=4096 2>/dev/null; true) && '
            '"$3"; status=$?; rm -f filler; cp DadoZado.* "$4"/; exit $status')
        sock = os.path.join(self.folder, "juno.sock")
        juno = Instrument(sock)
        t = Terminal(["unshare", "-m", "sh", "-c", script, "sh", disk, self.seed,
                      os.path.abspath(POLYKEEP), self.out],
                     cwd=self.folder, env={"POLYKEEP_MIDI": "unix:" + sock})
        try:
            t.wait_for("Polykeep", timeout=20)
            t.send(" ")
            t.wait_for("Bulk Save", row=24, timeout=20)
            t.wait_for("Quit", row=25, timeout=20)
            status = commands(t, juno)
            if status == 99:
                self.skipTest("cannot mount a file system here")
            return status
        finally:
            t.close()
            juno.close()

    def wait_message_while_running(self, t, text):
        """Waits for the text on the message line; a run that ended first
        (the fatal report) fails at once, with what it said."""
        def shown():
            if t.process.poll() is not None:
                raise AssertionError("the program ended: %r" % t.output[-300:])
            return t.row_text(23).strip() == text
        t.wait_until(shown, 15, "message %r" % text)

    def assert_library_as_seeded(self):
        # The library opens, as the checker and the program read it, and
        # holds every patch stored before the disk was full.
        out_check = isamcheck(self.out)
        self.assertEqual(out_check.returncode, 0, out_check.stdout)
        self.assertEqual(stored_patches(self.out), self.seed_patches)
        listed = subprocess.run([POLYKEEP, "--library", self.out, "list"], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(len(listed.stdout.strip().splitlines()), 45, listed.stdout)

    def test_a_save_or_erase_on_a_full_disk_is_refused_and_the_run_goes_on(self):
        cases = [
            # what, the tone (seed) and patch sent, keys, message
            ("save of a new tone", 1, 1, "ifull\rs", self.DISK_FULL),
            # The erase needs room too: its journal record.
            ("erase of a stored patch", 200, 0, "e", "Disk full: the patch was not erased"),
        ]
        for what, seed, patch, keys, message in cases:
            with self.subTest(what):
                def commands(t, juno):
                    juno.send(patch_dump(tone(seed), patch=patch))
                    t.wait_until(lambda: t.text(2, 59, 3) == patch_text(patch), 15,
                                 "the dump on the panel")
                    time.sleep(0.25)  # the lookup follows the drawing
                    t.send(keys)
                    self.wait_message_while_running(t, message)
                    # Still running: the same command is taken again, and the
                    # quit is clean.
                    t.send(keys[-1])
                    self.wait_message_while_running(t, message)
                    t.send("q")
                    return t.wait_exit(20)

                self.assertEqual(self.run_on_full_disk(commands), 0)
                self.assert_library_as_seeded()
                shutil.rmtree(os.path.join(self.folder, "disk"))
                shutil.rmtree(self.out)

    def test_a_bulk_save_on_a_full_disk_stops_and_the_run_goes_on(self):
        def commands(t, juno):
            t.send("b")
            self.wait_message_while_running(t, BULK_PROMPT)
            juno.send(patch_dump(tone(1), patch=1))
            self.wait_message_while_running(t, self.DISK_FULL)
            # The bulk save has ended: a further dump is only looked up (its
            # prompt does not come back), and the first key quits the program.
            juno.send(patch_dump(tone(2), patch=2))
            t.wait_until(lambda: t.text(2, 59, 3) == patch_text(2), 15, "the next dump on the panel")
            t.send("q")
            return t.wait_exit(20)

        self.assertEqual(self.run_on_full_disk(commands), 0)
        self.assert_library_as_seeded()


if __name__ == "__main__":
    unittest.main()
