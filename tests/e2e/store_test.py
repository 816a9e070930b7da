"""End-to-end tests of the patch file as the program meets it: what start-up
does with a pair it cannot open, a file another program holds, what bulk save
stores, and the program killed in the middle of a bulk save.

    POLYKEEP=build/polykeep ISAMCHECK=build/isamcheck /usr/bin/python3 store_test.py [Class]

POLYKEEP_KILL_ROUNDS sets the number of kills of the kill test (24 unless set).
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instrument import parameter_change, patch_dump, tone  # noqa: E402
from polykeep_test import (BULK_PROMPT, CALL_LOCKS, OPEN_LOCKS, POLYKEEP, READ_ONLY_WAYS,  # noqa: E402
                           Folder, HeldLock, Session, folder_state, isamcheck, read_only_argv,
                           stored_patches)

IN_USE = "The patch file is in use by another program"
READ_ONLY = "Read-only library: saving is off"
NO_RECORDING = "ERROR: the sequencer file can't be opened!"



def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def pair_bytes(folder):
    return {n: read_file(os.path.join(folder, n)) for n in ("DadoZado.idx", "DadoZado.dat")}


class OpeningRefusals(Folder):
    """A pair that is there but cannot be opened is reported, never built over."""

    def make_library(self, count=3):
        with Session(self.folder) as s:
            s.wait_panel()
            s.t.send("b")
            s.wait_message(BULK_PROMPT)
            for n in range(count):
                s.dump_in(tone(60 + n), patch=n, settle=0.05)
            s.t.wait_for("Bulk save", row=21)
            s.t.send("x")
            s.t.wait_until(lambda: s.message().startswith("Bulk save stored "), 10, "bulk save ended")
            self.assertEqual(s.quit(), 0)
        return pair_bytes(self.folder)

    def run_refused(self, env=None, argv=None):
        """Runs the program on the library; returns what it wrote."""
        with Session(self.folder, env=env, argv=argv, instrument=False) as s:
            s.t.wait_for("Polykeep", timeout=20)
            s.t.send(" ")
            self.assertEqual(s.t.wait_exit(30), 1, s.t.dump())
            return bytes(s.t.output)

    def test_a_pair_held_by_another_program_is_said_in_words(self):
        before = self.make_library()
        for what, start in [("whole file held", OPEN_LOCKS), ("a change under way", CALL_LOCKS)]:
            with self.subTest(what), HeldLock(self.folder, start):
                out = self.run_refused()
                self.assertIn(IN_USE.encode() + b"\r\n", out)
                self.assertNotIn(b"ISAM error", out)
                self.assertNotIn(b"creating", out)
            self.assertEqual(pair_bytes(self.folder), before)
        # Once the other program is gone the library opens as before.
        with Session(self.folder) as s:
            s.wait_panel()
            s.dump_in(tone(61), patch=1)
            s.t.wait_for("Bulk save", row=21)
            self.assertEqual(s.quit(), 0)

    def test_a_missing_data_file_is_not_replaced(self):
        self.make_library()
        os.unlink(os.path.join(self.folder, "DadoZado.dat"))
        idx = read_file(os.path.join(self.folder, "DadoZado.idx"))
        out = self.run_refused()
        self.assertIn(b"System error number 2. In function main - isopen, for file DadoZado.", out)
        self.assertEqual(read_file(os.path.join(self.folder, "DadoZado.idx")), idx)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "DadoZado.dat")))


class ReadOnlyLibrary(Folder):
    """A library in a folder the user may not write, or on a read-only mount,
    is opened for reading: the panel finds and lists its patches, every
    command that would write says why it does not, and nothing is written."""

    def test_the_program_reads_it_and_writes_nothing(self):
        golden = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), "store", "testdata")
        for way in READ_ONLY_WAYS:
            with self.subTest(way):
                folder = tempfile.mkdtemp(prefix="lib-", dir=self.folder)
                for ext in (".dat", ".idx"):
                    shutil.copy(os.path.join(golden, "DadoZado" + ext), folder)
                # A sequence recorded before: one note, then the data end.
                with open(os.path.join(folder, "DadoZado.seq"), "wb") as f:
                    f.write(b"\x00\x90\x3c\x40\x20\x80\x3c\x40\x00\xfc")
                argv, reason = read_only_argv(way, folder)
                if argv is None:
                    self.skipTest(reason)
                (toneHex, description, instrument) = stored_patches(folder)[0]
                before = folder_state(folder)
                with Session(folder, argv=[*argv, POLYKEEP]) as s:
                    # The instrument's socket, made by this test, is for the
                    # program to connect to as whichever user it runs.
                    os.chmod(os.path.join(folder, "juno.sock"), 0o777)
                    s.wait_panel()
                    s.wait_message(READ_ONLY)
                    s.juno.send(patch_dump(bytes.fromhex(toneHex)))
                    s.t.wait_until(lambda: s.field(22) == description, 15, "the stored patch found")
                    self.assertEqual(s.field(21), instrument)
                    # Between the refusals, R: the folder cannot take a recording.
                    for key in "serebr":
                        s.t.send(key)
                        s.wait_message(NO_RECORDING if key == "r" else READ_ONLY)
                    # An existing sequence plays back.
                    s.juno.clear()
                    s.t.send("p")
                    s.wait_message("Sequence Stopped", timeout=20)
                    s.juno.wait_for_bytes(b"\x90\x3c\x40")
                    s.t.send("l")
                    s.t.wait_for("3 Patches on File", row=1)
                    s.t.send("\x1b")
                    s.t.wait_for("Bulk Save", row=24)
                    self.assertEqual(s.quit(), 0)
                after = folder_state(folder)
                for state in (before, after):
                    state.pop("juno.sock", None)
                self.assertEqual(after, before)


class HeldDuringTheRun(Folder):
    def setUp(self):
        super().setUp()
        # A library found at start-up, opened with record locks (the run that
        # builds one holds it whole).
        with Session(self.folder) as s:
            s.wait_panel()
            self.assertEqual(s.quit(), 0)

    def test_bulk_save_says_so_and_goes_on(self):
        a, b = tone(70), tone(71)
        with Session(self.folder) as s:
            s.wait_panel()
            s.t.send("b")
            s.wait_message(BULK_PROMPT)
            # Another program is reading: lookups still work, changes wait
            # and are then refused.
            with HeldLock(self.folder, CALL_LOCKS, exclusive=False):
                s.juno.send(patch_dump(a, patch=2))
                s.wait_message(IN_USE, timeout=20)
            s.dump_in(b, patch=3)
            s.t.wait_for("Bulk save", row=21)
            s.wait_message(BULK_PROMPT)
            s.t.send("x")
            s.t.wait_until(lambda: s.message().startswith("Bulk save stored "), 10, "bulk save ended")
            self.assertEqual(s.quit(), 0)
        self.assertEqual([t for t, _, _ in stored_patches(self.folder)], [bytes(b).hex()])
        self.assert_clean()


class TwoCopies(Folder):
    def test_the_same_tones_bulk_saved_by_two_copies_at_once(self):
        with Session(self.folder) as s:  # a library found at start-up by both
            s.wait_panel()
            self.assertEqual(s.quit(), 0)
        # Each copy gets its own instrument, at the same socket path in turn.
        first = Session(self.folder)
        try:
            first.wait_panel()
            with Session(self.folder) as second:
                second.wait_panel()
                copies = [first, second]
                for c in copies:
                    c.t.send("b")
                    c.wait_message(BULK_PROMPT)
                tones = [tone(300 + n) for n in range(150)]

                def play(c):
                    for n, data in enumerate(tones):
                        c.juno.send(patch_dump(data, patch=n % 128), paced=False)
                        time.sleep(0.004)

                players = [threading.Thread(target=play, args=(c,)) for c in copies]
                for p in players:
                    p.start()
                for p in players:
                    p.join(60)
                for c in copies:
                    c.dump_in(tone(299), patch=99)  # one more, once both are quiet
                    c.t.wait_for("Bulk save", row=21)
                    c.t.send("x")
                    c.t.wait_until(lambda: c.message().startswith("Bulk save stored "), 10, "bulk save ended")
                    self.assertEqual(c.quit(), 0, c.t.dump())
        finally:
            first.close()
        # A dump that comes while its copy is storing the one before is lost
        # (the interface passes exclusive messages only while the program
        # waits for one), so not every tone need be there.
        stored = {t for t, _, _ in stored_patches(self.folder)}
        self.assertIn(bytes(tone(299)).hex(), stored)
        self.assertLessEqual(stored, {bytes(t).hex() for t in tones + [tone(299)]})
        self.assert_clean()


class BulkSaveStoresDumpsOnly(Folder):
    FOREIGN = bytes([0xF0, 0x43, 0x10, 0x01, 0x02, 0xF7])  # another maker's message

    def send_foreign(self, s, mark):
        """Sends another maker's message and then a slider move: messages are
        taken in the order they come, so once the move is drawn the program
        has done whatever it does with the message."""
        s.juno.send(self.FOREIGN)
        s.juno.send(parameter_change(0, mark))
        s.t.wait_until(lambda: s.slider_value(0) == "%02X" % mark, 10, "the move after the message")

    def test_parameter_changes_and_other_messages_are_not_stored(self):
        a, b = tone(80), tone(81)
        with Session(self.folder) as s:
            s.wait_panel()
            s.t.send("b")
            s.wait_message(BULK_PROMPT)
            self.send_foreign(s, 0x21)  # the record is all zero but that slider
            s.dump_in(a, patch=5)
            s.t.wait_for("Bulk save", row=21)
            for step, value in enumerate([0x10, 0x11, 0x12]):  # a slider moving
                s.juno.send(parameter_change(0, value))
                s.t.wait_until(lambda: s.slider_value(0) == "%02X" % value, 10, "slider %d" % step)
            self.send_foreign(s, 0x22)
            s.dump_in(b, patch=6)
            s.t.wait_for("Bulk save", row=21)
            s.t.send("x")
            s.t.wait_until(lambda: s.message().startswith("Bulk save stored "), 10, "bulk save ended")

            # An erased patch is not brought back by a message that is not its dump.
            s.dump_in(a, patch=5)
            s.t.send("e")
            s.wait_message("Erased Patch")
            s.t.send("b")
            s.wait_message(BULK_PROMPT)
            self.send_foreign(s, 0x23)
            s.t.send("x")
            s.t.wait_until(lambda: s.message().startswith("Bulk save stored "), 10, "bulk save ended")
            self.assertEqual(s.quit(), 0)
        self.assertEqual([t for t, _, _ in stored_patches(self.folder)], [bytes(b).hex()])
        self.assert_clean()


class InstrumentTexts(Folder):
    def test_trailing_blanks_make_no_second_category(self):
        with Session(self.folder) as s:
            s.wait_panel()
            for n, typed in [(0, "strings\r"), (1, "strings   \r")]:
                s.dump_in(tone(90 + n), patch=n)
                s.t.send("i")
                s.type(typed)
                s.t.wait_for("Strings", row=21)
                s.t.send("s")
                s.wait_message("Saved Patch")
            s.t.send("f")
            s.t.wait_for("2 Strings on File", row=1)
            s.t.send("\x1b")
            s.t.wait_for("Bulk Save", row=24)
            self.assertEqual(s.quit(), 0)
        self.assertEqual({i for _, _, i in stored_patches(self.folder)}, {"Strings"})


def kill_tone(rnd, n):
    """A tone of its own for dump n of round rnd: sliders 0-3 carry both."""
    head = [n & 0x7F, n >> 7, rnd & 0x7F, rnd >> 7]
    return head + [(rnd * 13 + n * 7 + i * 29) % 128 for i in range(12)] + [0x01, 0x08]


class KilledDuringBulkSave(Folder):
    """SIGKILL at a random moment of a bulk save of dumps at wire pace,
    restarted on the same folder each time."""

    def test_every_patch_reached_before_the_kill_is_on_file(self):
        rounds = int(os.environ.get("POLYKEEP_KILL_ROUNDS", "24"))
        rng = random.Random(int(os.environ.get("POLYKEEP_KILL_SEED", "106")))
        must, sent = set(), set()
        for rnd in range(rounds):
            with self.subTest(round=rnd), Session(self.folder) as s:
                s.wait_panel()
                if rnd > 0:
                    self.assertNotIn(b"creating", s.t.output)
                s.t.send("b")
                s.wait_message(BULK_PROMPT)
                stop = threading.Event()

                def play():
                    try:
                        for n in range(1000):
                            if stop.is_set():
                                return
                            sent.add(bytes(kill_tone(rnd, n)).hex())
                            s.juno.send(patch_dump(kill_tone(rnd, n), patch=n % 128))
                            time.sleep(0.005)  # a quick hand on the patch buttons
                    except (OSError, AssertionError):
                        pass  # the program is gone

                player = threading.Thread(target=play, daemon=True)
                player.start()
                # A dump is drawn only after the one before it was stored (and
                # dumps that come while a store is under way are lost, as the
                # interface passes exclusive messages only while the program
                # waits for one), so every dump seen on the panel before the
                # last one seen is on file.
                seen = set()
                deadline = time.monotonic() + rng.uniform(0.05, 1.2)
                while time.monotonic() < deadline:
                    s.t.pump(0.01)
                    n = self.shown_dump(s, rnd)
                    if n is not None:
                        seen.add(n)
                # The player stops before the kill, not after: a dump begun
                # once the connection is gone would wait for the program to
                # connect again, and hold up the round.
                stop.set()
                s.t.kill(signal.SIGKILL)
                self.assertEqual(s.t.wait_exit(20), -signal.SIGKILL)
                player.join(10)
                n = self.shown_dump(s, rnd)
                if n is not None:
                    seen.add(n)
                if seen:
                    must.update(bytes(kill_tone(rnd, n)).hex() for n in seen if n < max(seen))
                out = isamcheck(self.folder)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                on_file = {t for t, _, _ in stored_patches(self.folder)}
                self.assertEqual(must - on_file, set(), "patches stored before the kill are lost")
                self.assertEqual(on_file - sent, set(), "patches nobody sent are on file")
        with Session(self.folder) as s:
            s.wait_panel()
            self.assertEqual(s.quit(), 0)
        self.assertGreater(len(must), 0)
        self.assert_clean()

    @staticmethod
    def shown_dump(s, rnd):
        """The number of this round's dump on the panel, or None."""
        try:
            n0, n1, r0, r1 = (int(s.slider_value(i), 16) for i in range(4))
        except ValueError:
            return None
        return n0 + 128 * n1 if r0 + 128 * r1 == rnd else None


class KilledAtAWrite(Folder):
    """The program killed on entry to its Nth write of the patch file during
    a bulk save (strace stops it there exactly), for a range of N; without
    the journal the same kills must damage the pair, which shows that the
    moments fall where damage can happen."""

    KILL_AT = range(1, 13)

    def bulk_save_killed_at(self, folder, n, env):
        argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64",
                "-e", "inject=pwrite64:signal=SIGKILL:when=%d" % n, POLYKEEP]
        drawn = []
        with Session(folder, env=env, argv=argv) as s:
            s.wait_panel()
            s.t.send("b")
            s.wait_message(BULK_PROMPT)
            for i in range(20):
                data = kill_tone(n, i)

                def shown():
                    return all(s.slider_value(k) == "%02X" % data[k] for k in range(16))
                try:
                    s.juno.send(patch_dump(data, patch=i))
                except OSError:
                    break  # the program is gone
                s.t.wait_until(lambda: shown() or s.t.process.poll() is not None, 15,
                               "dump %d drawn or the program gone" % i)
                if shown():
                    drawn.append(bytes(data).hex())
                if s.t.process.poll() is not None:
                    break
                time.sleep(0.05)  # the lookup and the store follow the drawing
            self.assertEqual(s.t.wait_exit(20), -signal.SIGKILL)
        # A dump is drawn only after the one before it has been stored.
        return set(drawn[:-1]), {bytes(kill_tone(n, i)).hex() for i in range(20)}

    def outcome(self, env):
        """How many of the kills left the pair damaged or lost a patch."""
        base = os.path.join(self.folder, "base")
        os.mkdir(base)
        with Session(base, env=env) as s:
            s.wait_panel()
            self.assertEqual(s.quit(), 0)
        damaged = 0
        for n in self.KILL_AT:
            folder = os.path.join(self.folder, "kill%d" % n)
            shutil.copytree(base, folder)
            must, sent = self.bulk_save_killed_at(folder, n, env)
            if isamcheck(folder).returncode != 0:
                damaged += 1
                continue
            on_file = {t for t, _, _ in stored_patches(folder)}
            self.assertEqual(on_file - sent, set(), "patches nobody sent are on file")
            if must - on_file:
                damaged += 1
                continue
            with Session(folder, env=env) as s:  # the next start takes the pair as it is
                s.wait_panel()
                self.assertNotIn(b"creating", s.t.output)
                self.assertEqual(s.quit(), 0)
        print("damaged %d of %d" % (damaged, len(self.KILL_AT)), file=sys.stderr)
        return damaged

    def test_no_kill_at_a_write_damages_the_pair(self):
        self.assertEqual(self.outcome({}), 0)

    def test_without_the_journal_the_same_kills_damage_it(self):
        self.assertGreater(self.outcome({"ISAMSYNC": "off"}), 0)


if __name__ == "__main__":
    unittest.main()
