"""End-to-end tests of the history in the program: U takes back an erase, a
resave, a whole bulk save and a recorded take, Y does them again, and a later
run still undoes what an earlier one did; polykeep undo and history beside
the running program.

    POLYKEEP=build/polykeep ISAMCHECK=build/isamcheck /usr/bin/python3 history_test.py [Class]
"""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instrument import patch_dump, tone  # noqa: E402
from polykeep_test import BULK_PROMPT, POLYKEEP, Folder, Session, stored_patches  # noqa: E402
from exchange_test import records  # noqa: E402


def run(folder, *args, killed_at=None):
    """polykeep on the library; with killed_at, killed on entry to its Nth
    pwrite (the layer's writes: log records and pages in place)."""
    env = dict(os.environ)
    env.pop("POLYKEEP_LIBRARY", None)
    argv = [POLYKEEP, "--library", folder, *args]
    if killed_at is not None:
        argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64",
                "-e", "inject=pwrite64:signal=SIGKILL:when=%d" % killed_at] + argv
    return subprocess.run(argv, capture_output=True, text=True, env=env, timeout=60)


def bank(first, count):
    return b"".join(patch_dump(tone(first + i), patch=i) for i in range(count))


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
            start = len(s.juno.bytes_received())
            s.t.send("u")
            s.wait_message("Undone: Erased Strings: Slow pad")
            # The patch brought back is on the panel again, and in the
            # instrument: what A plays is what the panel shows.
            s.wait_tone(a)
            s.juno.wait_for_bytes(patch_dump(a), start=start)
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
            s.wait_message("Bulk save stored 20 patches")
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
            s.dump_in(tone(6), patch=4)
            s.dump_in(a, patch=3)  # looked up again: the panel shows the stored patch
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


class RestoreInTheHistory(Folder):
    """A restore of a backup is one step of the library's own history: U or
    polykeep undo brings the library back as it was, redo restores again,
    and the steps before it are still there to undo."""

    def test_a_restore_is_undone_to_the_library_as_it_was_and_redone(self):
        with open(os.path.join(self.folder, "first.syx"), "wb") as f:
            f.write(bank(1, 3))
        with open(os.path.join(self.folder, "later.syx"), "wb") as f:
            f.write(bank(10, 4))
        self.assertEqual(run(self.folder, "import", os.path.join(self.folder, "first.syx")).returncode, 0)
        self.assertEqual(run(self.folder, "backup").returncode, 0)
        (backup,) = [n for n in os.listdir(self.folder) if n.startswith("DadoZado-2")]
        backed = records(self.folder)
        # Since the backup: one patch erased, one given other texts, four added.
        first = json.loads(run(self.folder, "list", "--json").stdout)[0]["tone"]
        second = json.loads(run(self.folder, "list", "--json").stdout)[1]["tone"]
        self.assertEqual(run(self.folder, "erase", first).returncode, 0)
        self.assertEqual(run(self.folder, "edit", second, "--description", "Changed").returncode, 0)
        self.assertEqual(run(self.folder, "import", os.path.join(self.folder, "later.syx")).returncode, 0)
        before = records(self.folder)
        steps = len(json.loads(run(self.folder, "history", "--json").stdout))

        # Named by its folder, also when written with a slash after it.
        out = run(self.folder, "restore-backup", os.path.join(self.folder, backup) + "/", "--yes")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(records(self.folder), backed)
        listed = json.loads(run(self.folder, "history", "--json").stdout)
        self.assertEqual(len(listed), steps + 1)
        out = run(self.folder, "history", "-n", "1")
        self.assertIn("Restored backup %s (6 patches)" % backup, out.stdout)

        out = run(self.folder, "undo")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, "undone %d: Restored backup %s (6 patches)\n" % (steps + 1, backup))
        self.assertEqual(records(self.folder), before)
        self.assertEqual(run(self.folder, "redo").returncode, 0)
        self.assertEqual(records(self.folder), backed)
        # The library's own steps go on under the restore: undone one by one
        # back to the empty library it began as.
        for _ in range(steps + 1):
            self.assertEqual(run(self.folder, "undo").returncode, 0)
        self.assertEqual(records(self.folder), [])
        self.assert_clean()

    def test_a_restore_where_there_was_no_library_is_undone_to_none(self):
        source = os.path.join(self.folder, "source")
        os.mkdir(source)
        with open(os.path.join(source, "bank.syx"), "wb") as f:
            f.write(bank(1, 5))
        self.assertEqual(run(source, "import", os.path.join(source, "bank.syx")).returncode, 0)
        self.assertEqual(run(source, "backup").returncode, 0)
        (backup,) = [n for n in os.listdir(source) if n.startswith("DadoZado-2")]
        out = run(self.folder, "restore-backup", os.path.join(source, backup), "--yes")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(len(records(self.folder)), 5)
        # Only the restore: the backup's own history stays in the backup.
        listed = json.loads(run(self.folder, "history", "--json").stdout)
        self.assertEqual([step["text"] for step in listed], ["Restored backup %s" % backup])
        self.assertEqual(run(self.folder, "undo").returncode, 0)
        self.assertEqual(records(self.folder), [])
        self.assert_clean()


class KilledDuringHistory(Folder):
    """Commands killed on entry to their Nth write, for every N until one
    finishes: what a cut import had shown done is undone to the state before
    it, and a cut undo is whole or not at all once the next history call has
    run. The negative control: the same kills, looked at before that call,
    leave undos half done, so the kills do fall inside them."""

    COUNT = 12

    def library(self, name):
        folder = os.path.join(self.folder, name)
        os.mkdir(folder)
        with open(os.path.join(self.folder, "bank.syx"), "wb") as f:
            f.write(bank(30, self.COUNT))
        return folder

    def test_an_import_cut_off_is_undone_to_the_library_before_it(self):
        base = self.library("base")
        with open(os.path.join(base, "one.syx"), "wb") as f:
            f.write(patch_dump(tone(1)))
        self.assertEqual(run(base, "import", os.path.join(base, "one.syx")).returncode, 0)
        before = stored_patches(base)
        for n in range(1, 200):
            folder = os.path.join(self.folder, "kill%d" % n)
            shutil.copytree(base, folder)
            out = run(folder, "import", os.path.join(self.folder, "bank.syx"), killed_at=n)
            if out.returncode == 0:
                break
            stored = stored_patches(folder)
            if len(stored) == len(before):
                continue  # cut before its first tone: nothing to undo of it
            undone = run(folder, "undo")
            self.assertEqual(undone.returncode, 0, "kill %d: %s" % (n, undone.stderr))
            self.assertEqual(stored_patches(folder), before, "kill %d" % n)
            shutil.rmtree(folder)
        else:
            self.fail("the import never finished")

    def test_an_undo_cut_off_is_made_whole(self):
        base = self.library("base")
        self.assertEqual(run(base, "import", os.path.join(self.folder, "bank.syx")).returncode, 0)
        after = stored_patches(base)
        self.assertEqual(len(after), self.COUNT)
        half = 0
        for n in range(1, 400):
            folder = os.path.join(self.folder, "kill%d" % n)
            shutil.copytree(base, folder)
            out = run(folder, "undo", killed_at=n)
            if out.returncode == 0:
                break
            if stored_patches(folder) not in ([], after):
                half += 1
            listed = run(folder, "history", "--json")  # finishes the undo, or puts it back
            self.assertEqual(listed.returncode, 0, listed.stderr)
            step = json.loads(listed.stdout)[0]
            now = stored_patches(folder)
            self.assertIn(now, ([], after), "kill %d: half undone" % n)
            self.assertEqual(step["undone"], now == [], "kill %d: the history says otherwise" % n)
            # And the other way is open.
            again = run(folder, "redo" if step["undone"] else "undo")
            self.assertEqual(again.returncode, 0, "kill %d: %s" % (n, again.stderr))
            self.assertEqual(stored_patches(folder), after if step["undone"] else [], "kill %d" % n)
            shutil.rmtree(folder)
        else:
            self.fail("the undo never finished")
        self.assertGreater(half, 0, "no kill fell inside the undo")


if __name__ == "__main__":
    unittest.main()
