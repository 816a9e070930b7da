"""End-to-end tests of the history in the program: U takes back an erase, a
resave, a whole bulk save and a recorded take, Y does them again, and a later
run still undoes what an earlier one did; polykeep undo and history beside
the running program.

    POLYKEEP=build/polykeep ISAMCHECK=build/isamcheck /usr/bin/python3 history_test.py [Class]
"""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instrument import patch_dump, tone  # noqa: E402
from polykeep_test import BULK_PROMPT, POLYKEEP, Folder, Session  # noqa: E402
from exchange_test import records  # noqa: E402


def run(folder, *args):
    env = dict(os.environ)
    env.pop("POLYKEEP_LIBRARY", None)
    return subprocess.run([POLYKEEP, "--library", folder, *args], capture_output=True, text=True,
                          env=env, timeout=60)


class UndoInTheProgram(Folder):
    def save(self, s, data, instrument, description, saved="Saved Patch"):
        s.dump_in(data, patch=3)
        s.t.send("i")
        s.type(instrument + "\r")
        s.t.wait_for(instrument, row=21)
        s.t.send("d")
        s.type(description + "\r")
        s.t.wait_until(lambda: s.field(22) == description, 10, "the description typed")
        s.t.send("s")
        s.wait_message(saved)

    def test_an_erase_is_undone_byte_for_byte_even_in_a_later_run(self):
        a = tone(1)
        with Session(self.folder) as s:
            s.wait_panel()
            self.save(s, a, "Strings", "Slow pad")
            self.assertEqual(s.quit(), 0)
        saved = records(self.folder)
        self.assertEqual(len(saved), 1)
        with Session(self.folder) as s:
            s.wait_panel()
            s.dump_in(a, patch=3)
            s.t.send("e")
            s.wait_message("Erased Patch")
            s.dump_in(tone(2), patch=4)  # another patch on the panel
            s.t.send("u")
            s.wait_message("Undone: Erased Strings: Slow pad")
            # The patch brought back is on the panel again.
            s.wait_tone(a)
            self.assertEqual(s.field(22), "Slow pad")
            self.assertEqual(s.field(21), "Strings")
            s.t.send("y")
            s.wait_message("Redone: Erased Strings: Slow pad")
            s.t.send("y")
            s.wait_message("Nothing to redo")
            self.assertEqual(s.quit(), 0)
        self.assertEqual(records(self.folder), [])
        # Quit, start again: U still takes the erase back.
        with Session(self.folder) as s:
            s.wait_panel()
            s.t.send("U")
            s.wait_message("Undone: Erased Strings: Slow pad")
            self.assertEqual(s.quit(), 0)
        self.assertEqual(records(self.folder), saved)
        self.assert_clean()

    def test_a_resave_is_undone_to_the_old_texts(self):
        a = tone(3)
        with Session(self.folder) as s:
            s.wait_panel()
            self.save(s, a, "Strings", "Old words")
            s.t.send("d")
            s.wait_cursor(shown=True)
            s.type("\b" * 9 + "New words\r")
            s.t.wait_until(lambda: s.field(22) == "New words", 10, "the new description")
            s.t.send("s")
            s.wait_message("Resaved Patch")
            s.t.send("u")
            s.wait_message("Undone: Resaved Strings: New words")
            s.t.wait_until(lambda: s.field(22) == "Old words", 10, "the old texts on the panel")
            self.assertEqual(s.quit(), 0)
        self.assertEqual([r[18:27] for r in records(self.folder)], [b"Old words"])
        self.assert_clean()

    def test_one_undo_takes_back_a_whole_bulk_save_of_twenty(self):
        tones = [tone(100 + n) for n in range(20)]
        with Session(self.folder) as s:
            s.wait_panel()
            s.t.send("b")
            s.wait_message(BULK_PROMPT)
            for n, data in enumerate(tones):
                s.juno.send(patch_dump(data, patch=n))
                s.wait_tone(data, n)
                time.sleep(0.05)
            s.t.wait_for("Bulk save", row=21)
            s.t.send("x")
            s.t.wait_until(lambda: s.message() == "", 10, "bulk save ended")
            s.t.send("u")
            s.wait_message("Undone: Bulk save (20 patches)")
            s.t.send("u")
            s.wait_message("Nothing to undo")
            self.assertEqual(s.quit(), 0)
        self.assertEqual(records(self.folder), [])
        self.assert_clean()

    def test_a_take_over_a_sequence_is_undone_to_the_one_before(self):
        seq = os.path.join(self.folder, "DadoZado.seq")
        before = bytes([0x00, 0x90, 0x30, 0x40, 0x10, 0x80, 0x30, 0x40, 0x00, 0xFC])
        with open(seq, "wb") as f:
            f.write(before)
        with Session(self.folder) as s:
            s.wait_panel()
            s.t.send("r")
            s.wait_message("Start recording")
            s.juno.send(b"\x90\x3c\x40")
            time.sleep(0.2)
            s.t.send("x")
            s.wait_message("Recording stopped")
            with open(seq, "rb") as f:
                take = f.read()
            self.assertNotEqual(take, before)
            s.t.send("u")
            s.wait_message("Undone: Recorded a new sequence")
            with open(seq, "rb") as f:
                self.assertEqual(f.read(), before)
            s.t.send("y")
            s.wait_message("Redone: Recorded a new sequence")
            with open(seq, "rb") as f:
                self.assertEqual(f.read(), take)
            self.assertEqual(s.quit(), 0)

    def test_an_undo_by_a_command_while_the_program_runs(self):
        a = tone(5)
        with Session(self.folder) as s:
            s.wait_panel()
            self.save(s, a, "Brass", "Stab")
            out = run(self.folder, "history")
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertRegex(out.stdout, r"^\s+1  \d{4}-\d\d-\d\d \d\d:\d\d  Saved Brass: Stab\n$")
            out = run(self.folder, "undo")
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stdout, "undone 1: Saved Brass: Stab\n")
            # The patch on the panel is no longer on file: the panel says so.
            s.t.wait_until(lambda: s.field(22) == "" and s.field(21) == "", 10, "texts cleared")
            # The program's Y does the command's undone step again.
            s.t.send("y")
            s.wait_message("Redone: Saved Brass: Stab")
            self.assertEqual(s.field(22), "Stab")
            self.assertEqual(s.quit(), 0)
        self.assertEqual(len(records(self.folder)), 1)
        self.assert_clean()


if __name__ == "__main__":
    unittest.main()
