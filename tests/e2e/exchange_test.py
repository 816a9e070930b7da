"""End-to-end tests of the library commands (polykeep import, export, list,
backup, restore-backup, send-bank, seq): the real binaries on real files, the
interactive program beside them in a pseudo-terminal, the virtual Juno-106 for
send-bank, and Debian's mido as the independent reader and writer of standard
MIDI files.

    POLYKEEP=build/polykeep ISAMCHECK=build/isamcheck VIRTUAL_JUNO=build/virtual-juno \
        /usr/bin/python3 exchange_test.py [Class]
"""

import contextlib
import glob
import json
import fcntl
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instrument import Lines, VirtualJuno, patch_dump, tone  # noqa: E402
from terminal import Terminal  # noqa: E402
from polykeep_test import (CALL_LOCKS, LOCK_RANGE, OPEN_LOCKS, POLYKEEP, READ_ONLY_WAYS,  # noqa: E402
                           VIRTUAL_JUNO, HeldLock, Session, folder_state, isamcheck,
                           read_only_argv, stored_patches)

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GOLDEN = os.path.join(SOURCE, "store", "testdata")


def run(folder, *args, stdin=None, env=None):
    full_env = dict(os.environ)
    full_env.pop("POLYKEEP_LIBRARY", None)
    full_env.update(env or {})
    return subprocess.run([POLYKEEP, *args], cwd=folder, capture_output=True, text=True,
                          input=stdin, env=full_env, timeout=60)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def records(folder):
    """The 90-byte records of the data file (91-byte slots ending in a line
    feed; free slots are zero), sorted, read straight from the file."""
    data = read(os.path.join(folder, "DadoZado.dat"))
    out = []
    for at in range(0, len(data) - 90, 91):
        slot = data[at:at + 91]
        if slot[90] == 0x0A:
            out.append(slot[:90])
    return sorted(out)


def pair_bytes(folder):
    return tuple(read(os.path.join(folder, "DadoZado" + ext)) for ext in (".dat", ".idx"))


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="polykeep-xchg-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def library(self, name="lib"):
        os.makedirs(self.path(name), exist_ok=True)
        return self.path(name)

    def golden(self, name="lib"):
        lib = self.library(name)
        for ext in (".dat", ".idx"):
            shutil.copy(os.path.join(GOLDEN, "DadoZado" + ext), lib)
        return lib

    def assert_clean(self, lib):
        out = isamcheck(lib)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)


class Import(Folder):
    def test_syx_inputs(self):
        bank = b"".join(patch_dump(tone(i), patch=i, kind=0x30 if i % 2 else 0x31, channel=i % 16)
                        for i in range(40))
        cut = patch_dump(tone(50))[:15]
        high = bytearray(patch_dump(tone(51)))
        high[10] = 0x90
        junk = bytes((i * 7919 + 13) % 256 for i in range(1 << 20))
        cases = [
            # name, bytes, summary, exit status
            ("bank", bank, "imported 40, already on file 0", 0),
            ("again", bank, "imported 0, already on file 40", 0),
            ("mixed makers", b"\xF0\x43\x10\x4C\xF7" + patch_dump(tone(60)) +
             b"\xF0\x41\x32\x00\x05\x40\xF7" + b"\x00\x01",
             "imported 1, already on file 0, skipped 2 non-Juno messages", 0),
            ("truncated", patch_dump(tone(61)) + cut,
             "imported 1, already on file 0, 1 malformed at offset 39", 1),
            ("high byte", bytes(high) + patch_dump(tone(62)),
             "imported 1, already on file 0, 1 malformed at offset 10", 1),
            ("junk", junk, None, 1),
        ]
        lib = self.library()
        self.write("nothing.syx", b"\xF0\x43\x00\xF7")
        out = run(self.folder, "--library", lib, "import", "nothing.syx")
        self.assertEqual(out.stdout, "imported 0, already on file 0, skipped 1 non-Juno messages\n")
        self.assertEqual(out.returncode, 1)  # a file with nothing to import is a mistake
        self.assertEqual(os.listdir(lib), [])  # no tone, no library made
        for name, data, summary, status in cases:
            with self.subTest(name):
                f = self.write(name + ".syx", data)
                out = run(self.folder, "--library", lib, "import", f)
                self.assertEqual(out.returncode, status, out.stdout + out.stderr)
                if summary:
                    self.assertEqual(out.stdout.strip(), summary)
                if status:
                    self.assertRegex(out.stderr, re.escape(name) + r"\.syx: malformed message at offset \d+")
                    # Noise is named a few times, then counted.
                    self.assertLessEqual(out.stderr.count("\n"), 11)
                if name == "junk":
                    self.assertRegex(out.stderr, r"junk\.syx: \d+ more malformed messages not shown\n$")
        self.assert_clean(lib)
        self.assertEqual(len(stored_patches(lib)), 43)
        listed = run(self.folder, "--library", lib, "list", "--search", "A12 BANK").stdout
        self.assertEqual(listed.count("\n"), 1, listed)
        self.assertTrue(listed.startswith("Imported   A12 bank.syx"), listed)

    def test_export_then_import_gives_the_same_records(self):
        src = self.golden()
        for fmt in ("json", "syx"):
            with self.subTest(fmt):
                out = run(self.folder, "--library", src, "export", "--format", fmt, "-o", fmt + ".syx")
                self.assertEqual(out.returncode, 0, out.stderr)
                empty = self.library("empty-" + fmt)
                imp = run(self.folder, "import", fmt + ".syx", env={"POLYKEEP_LIBRARY": empty})
                self.assertEqual(imp.returncode, 0, imp.stderr)
                if fmt == "json":
                    self.assertEqual(records(empty), records(src))
                    self.assert_clean(empty)
                else:  # without a catalogue only the tones come back
                    self.assertEqual([r[:18] for r in records(empty)], [r[:18] for r in records(src)])
        # The catalogue alone is enough too.
        alone = self.library("alone")
        self.assertEqual(run(self.folder, "--library", alone, "import", "json.json").returncode, 0)
        self.assertEqual(records(alone), records(src))

    def test_an_output_named_as_a_library_file_is_refused(self):
        # Written over, DadoZado.dat would be a bank of dumps: the library
        # would then open, list "no patches", and be lost. The name is given
        # from the caller's folder: the library's own, or one above it.
        lib = self.golden()
        self.write("lib/DadoZado.seq", bytes([0x00, 0x90, 0x3C, 0x40, 0x00, 0xFC]))

        def library_files():
            return pair_bytes(lib) + (read(os.path.join(lib, "DadoZado.seq")),)

        before = library_files()
        for cwd, args in ((lib, ["export", "-o", "DadoZado.dat"]),
                          (lib, ["export", "-o", "dadozado.IDX", "--format", "syx"]),
                          (self.folder, ["--library", lib, "export", "-o", "lib/../lib/DadoZado.log"]),
                          (self.folder, ["--library", lib, "seq", "export", "-o", "lib/DadoZado.seq"])):
            with self.subTest(args):
                out = run(cwd, *args)
                self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                self.assertIn("is one of the library's own files; choose another name", out.stderr)
                self.assertEqual(library_files(), before)
        # Names beside them are free: a catalogue DadoZado.csv is not the library's.
        out = run(lib, "export", "-o", "DadoZado.syx", "--format", "csv")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(library_files(), before)
        self.assert_clean(lib)

    def test_texts_beyond_ascii_keep_their_bytes(self):
        # The program stores the screen's code page 437 bytes; catalogues are
        # UTF-8. "Café Ü" is 43 61 66 82 20 9A on file.
        t = "".join("%02X" % b for b in tone(5))
        self.write("c.json", ('{"patches": [{"instrument": "Br\u00e4ss", "description": '
                              '"Caf\u00e9 \u00dc", "tone": "%s"}]}' % t).encode())
        lib = self.library()
        self.assertEqual(run(self.folder, "--library", lib, "import", "c.json").returncode, 0)
        (record,) = records(lib)
        self.assertEqual(record[18:25], b"Caf\x82 \x9a\x00")
        self.assertEqual(record[79:86], b"Br\x84ss\x00\x00")
        out = run(self.folder, "--library", lib, "list", "--search", "CAF\u00c9")
        self.assertIn("Br\u00e4ss      Caf\u00e9 \u00dc", out.stdout)
        run(self.folder, "--library", lib, "export", "-o", "back.syx")
        again = self.library("again")
        self.assertEqual(run(self.folder, "--library", again, "import", "back.syx").returncode, 0)
        self.assertEqual(records(again), records(lib))

    def test_catalogue_and_csv_name_parameters_as_the_panel(self):
        src = self.golden()
        run(self.folder, "--library", src, "export", "--instrument", "PIANO", "--format", "csv",
            "-o", "p.syx", "--channel", "3")
        syx = read(self.path("p.syx"))
        self.assertEqual(len(syx), 2 * 24)
        self.assertEqual(syx[:5], bytes([0xF0, 0x41, 0x30, 0x02, 0x00]))
        self.assertEqual(syx[24 + 4], 1)
        csv = read(self.path("p.csv")).decode().splitlines()
        self.assertTrue(csv[0].startswith("position,patch,instrument,description,tone,LFO RAT,"))
        self.assertIn("VCF FRQ", csv[0])
        self.assertEqual(len(csv), 3)

    def test_bad_arguments_and_files_change_nothing(self):
        lib = self.golden()
        before = pair_bytes(lib)
        self.write("good.syx", patch_dump(tone(70)))
        self.write("bad.json", b'{"patches": [{"tone": "zz"}]}')
        cases = [
            (["import"], 2, "no file to import"),
            (["import", "good.syx", "missing.syx"], 1, "cannot read"),
            (["import", "good.syx", "bad.json"], 1, "bad.json"),
            (["import", "--bogus", "good.syx"], 2, "unknown option --bogus"),
            (["export", "--format", "xml"], 2, "--format"),
            (["export", "--channel", "17"], 2, "--channel"),
            (["frobnicate"], 2, "no command 'frobnicate'"),
            (["seq", "import", "good.syx"], 1, "not a standard MIDI file"),
        ]
        for args, status, text in cases:
            with self.subTest(args):
                out = run(self.folder, "--library", lib, *args)
                self.assertEqual(out.returncode, status, out.stdout + out.stderr)
                self.assertIn(text, out.stderr)
                self.assertEqual(len(out.stderr.strip().splitlines()), 1, out.stderr)
                self.assertEqual(pair_bytes(lib), before)
        # A damaged pair: one clear line, nothing written.
        with open(os.path.join(lib, "DadoZado.idx"), "r+b") as f:
            f.write(b"\xFF" * 64)
        damaged = pair_bytes(lib)
        out = run(self.folder, "--library", lib, "import", "good.syx")
        self.assertEqual(out.returncode, 1)
        self.assertEqual(len(out.stderr.strip().splitlines()), 1, out.stderr)
        self.assertEqual(pair_bytes(lib), damaged)
        out = run(self.folder, "--library", self.path("nowhere"), "list")
        self.assertEqual(out.returncode, 1)
        self.assertIn("cannot use the library folder", out.stderr)

    def test_help_lists_every_command(self):
        out = run(self.folder, "--help")
        self.assertEqual(out.returncode, 0)
        for name in ("import", "export", "list", "backup", "restore-backup", "send-bank", "seq", "edit", "erase",
                     "--library", "POLYKEEP_LIBRARY", "--list-midi"):
            self.assertIn(name, out.stdout)
            if not name.startswith("-") and name.islower() and name != "seq":
                self.assertEqual(run(self.folder, "help", name).returncode, 0, name)
        # Each help fits the 80 columns of the terminal, help's own too.
        for name in ("import", "export", "list", "backup", "restore-backup", "repair", "send-bank", "seq", "edit",
                     "erase", "help"):
            with self.subTest(name):
                out = run(self.folder, "help", name)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual([line for line in out.stdout.splitlines() if len(line) > 80], [])

    def test_every_exported_dump_carries_the_channel_asked_for(self):
        # The instrument listens on one channel: a dump on another is ignored.
        # --channel counts from 1 as the instrument's panel does, the byte from 0.
        src = self.golden()
        cases = [([], 0x00), (["--channel", "1"], 0x00), (["--channel", "5"], 0x04),
                 (["--channel", "16"], 0x0F)]
        for args, byte in cases:
            with self.subTest(args):
                out = run(self.folder, "--library", src, "export", "--format", "syx", "-o", "ch.syx", *args)
                self.assertEqual(out.returncode, 0, out.stderr)
                syx = read(self.path("ch.syx"))
                self.assertEqual(len(syx), len(records(src)) * 24)
                for at in range(0, len(syx), 24):
                    self.assertEqual(syx[at:at + 5], bytes([0xF0, 0x41, 0x30, byte, at // 24 % 128]), at)
                    self.assertEqual(syx[at + 23], 0xF7, at)


class WhileTheProgramRuns(Folder):
    def test_import_while_the_program_holds_the_library(self):
        lib = self.golden()
        self.write("one.syx", patch_dump(tone(80), patch=9))
        with Session(lib) as s:
            s.wait_panel()
            out = run(self.folder, "--library", lib, "import", "one.syx", "--instrument", "organ",
                      "--description", "new %p")
            self.assertEqual(out.returncode, 0, out.stderr)
            # The program finds the imported tone at once.
            s.dump_in(tone(80), patch=3)
            s.t.wait_until(lambda: "new A22" in s.t.row_text(22), 10, "the imported description")
            backup = run(self.folder, "--library", lib, "backup", self.folder)
            self.assertEqual(backup.returncode, 0, backup.stderr)
            self.assertIn("backup of 4 patches", backup.stdout)
            self.assertEqual(s.quit(), 0)
        self.assert_clean(lib)

    def test_a_library_the_program_created_is_shared(self):
        lib = self.library()
        self.write("one.syx", patch_dump(tone(81)))
        with Session(lib) as s:
            s.wait_panel()
            out = run(self.folder, "--library", lib, "import", "one.syx")
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(s.quit(), 0)
        self.assert_clean(lib)

    def test_a_library_held_alone_elsewhere_is_reported_busy(self):
        lib = self.golden()
        self.write("one.syx", patch_dump(tone(81)))
        before = pair_bytes(lib)
        with open(os.path.join(lib, "DadoZado.idx"), "r+b") as held:
            # What a program that opened the pair for itself alone holds.
            fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB, 65536, 0x40000000)
            out = run(self.folder, "--library", lib, "import", "one.syx")
        self.assertEqual(out.returncode, 1)
        self.assertIn("is in use by another program", out.stderr)
        self.assertEqual(pair_bytes(lib), before)
        self.assert_clean(lib)


# The layer's longest lock wait for these tests (a test setting): a refusal
# then costs a fraction of a second instead of three.
SHORT_WAIT = {"POLYKEEP_LOCK_WAIT_MS": "300"}


def in_use(lib):
    return ("polykeep: the library in %s is in use by another program; try again when it has "
            "closed it\n" % lib)


def numbered_bank(seed, count):
    return b"".join(patch_dump([(i * 7 + k * 31 + seed * 13 + i // 128) % 128 for k in range(16)] +
                               [1 << (i % 3), (i + seed) % 32], patch=i % 128) for i in range(count))


class HeldElsewhere(Folder):
    """Every command that meets a library another program holds says so in
    one sentence, with exit status 1, after one wait; beside another
    program that only holds it for short times, it gets its turn."""

    def setUp(self):
        super().setUp()
        self.lib = self.golden()
        self.write("one.syx", patch_dump(tone(90), patch=1))
        self.write("many.syx", numbered_bank(1, 300))
        backup = run(self.folder, "--library", self.lib, "backup", self.folder)
        self.assertEqual(backup.returncode, 0, backup.stderr)
        (self.backup,) = glob.glob(self.path("DadoZado-2*"))

    COMMANDS = {
        "list": ["list"],
        "export": ["export", "-o", "out.syx", "--force"],
        "import": ["import", "one.syx"],
        "import of many": ["import", "many.syx"],
        "backup": ["backup"],
        "restore-backup": ["restore-backup", "BACKUP", "--yes"],
        "repair": ["repair", "--yes"],
        "send-bank": ["send-bank", "--instrument", "Piano"],
        "edit": ["edit", "--search", "Round", "--description", "Rounder"],
        "erase": ["erase", "--search", "Round"],
    }

    def command(self, name, env=None):
        args = [self.backup if a == "BACKUP" else a for a in self.COMMANDS[name]]
        # send-bank finds no instrument once it has the library's tones.
        env = dict(env or {}, POLYKEEP_MIDI="unix:" + self.path("none.sock"))
        return run(self.folder, "--library", self.lib, *args, env=env)

    def assert_refused(self, out, what):
        self.assertEqual(out.returncode, 1, what + ": " + out.stdout + out.stderr)
        self.assertIn(in_use(self.lib), out.stderr, what)
        self.assertNotIn("ISAM error", out.stderr, what)

    def test_a_held_library_is_refused_in_one_sentence(self):
        readers = {"list", "export", "send-bank"}
        exclusive_opens = {"restore-backup", "repair"}
        holds = [
            # Another program in a reading call: readers pass, changes wait.
            ("a read under way", CALL_LOCKS, False, set(self.COMMANDS) - readers - exclusive_opens),
            ("a change under way", CALL_LOCKS, True, set(self.COMMANDS) - exclusive_opens),
            ("the whole file held", OPEN_LOCKS, True, set(self.COMMANDS)),
        ]
        before = pair_bytes(self.lib)
        for hold, start, exclusive, refused in holds:
            for name in sorted(refused):
                with self.subTest(hold=hold, command=name):
                    with HeldLock(self.lib, start, exclusive):
                        out = self.command(name, SHORT_WAIT)
                    self.assert_refused(out, "%s, %s" % (hold, name))
                    self.assertEqual(pair_bytes(self.lib), before)
            for name in sorted(readers - refused):
                with self.subTest(hold=hold, command=name):
                    with HeldLock(self.lib, start, exclusive):
                        out = self.command(name, SHORT_WAIT)
                    self.assertNotIn("in use", out.stderr)
                    if name != "send-bank":  # which then finds no instrument
                        self.assertEqual(out.returncode, 0, out.stderr)
        self.assert_clean(self.lib)

    def test_an_import_stopped_by_a_lock_keeps_and_counts_what_it_stored(self):
        self.write("big.syx", numbered_bank(2, 3000))
        env = dict(os.environ, **SHORT_WAIT)
        env.pop("POLYKEEP_LIBRARY", None)
        # The program that takes the lock below has the library open, as
        # every program that takes its locks has: the import then goes call
        # by call (one that has it alone imports into a copy, which no call
        # lock stops half way).
        opened = HeldLock(self.lib, OPEN_LOCKS, exclusive=False)
        self.addCleanup(opened.release)
        imp = subprocess.Popen([POLYKEEP, "--library", self.lib, "import", "big.syx"], cwd=self.folder,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        try:
            dat = os.path.join(self.lib, "DadoZado.dat")
            while os.path.getsize(dat) < 91 * 200:
                self.assertIsNone(imp.poll(), "the import ended before the lock was taken")
                time.sleep(0.001)
            # Taken between two of its calls, and held until it has given up:
            # the turn byte below the call locks first, as the layer's own
            # waiters take it, so that the import lets the call locks go.
            # (Record locks belong to the process: closing any descriptor of
            # the file would let both go, so the byte is unlocked instead.)
            with open(os.path.join(self.lib, "DadoZado.idx"), "r+b") as held:
                fcntl.lockf(held, fcntl.LOCK_EX, 1, CALL_LOCKS - 1)
                fcntl.lockf(held, fcntl.LOCK_EX, LOCK_RANGE, CALL_LOCKS)
                fcntl.lockf(held, fcntl.LOCK_UN, 1, CALL_LOCKS - 1)
                out, err = imp.communicate(timeout=60)
        finally:
            if imp.poll() is None:
                imp.kill()
                imp.wait()
        self.assertEqual(imp.returncode, 1, out + err)
        self.assertIn(in_use(self.lib), err)
        self.assertNotIn("ISAM error", err)
        imported = int(re.match(r"imported (\d+), already on file 0$", out.strip()).group(1))
        self.assertGreater(imported, 0)
        self.assertLess(imported, 3000)
        self.assertEqual(len(stored_patches(self.lib)), 3 + imported)
        self.assert_clean(self.lib)

    def test_beside_a_steady_import_every_command_gets_its_turn(self):
        self.write("big.syx", numbered_bank(3, 3000))
        imp = subprocess.Popen([POLYKEEP, "--library", self.lib, "import", "big.syx"], cwd=self.folder,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            dat = os.path.join(self.lib, "DadoZado.dat")
            while os.path.getsize(dat) < 91 * 100:
                self.assertIsNone(imp.poll(), "the import ended before the commands")
                time.sleep(0.001)
            # The layer's own wait: the import holds the library for short
            # times only, so none of these may be refused.
            for name in ("list", "export", "import", "backup", "send-bank"):
                with self.subTest(command=name):
                    out = self.command(name)
                    self.assertNotIn("in use", out.stderr)
                    self.assertNotIn("ISAM error", out.stderr)
                    if name != "send-bank":
                        self.assertEqual(out.returncode, 0, out.stderr)
        finally:
            self.assertEqual(imp.wait(60), 0)
        self.assert_clean(self.lib)


class ReadOnlyLibrary(Folder):
    """A library in a folder the user may not write, or on a read-only mount,
    is still read: listed, exported and backed up elsewhere, and left as it
    was; a command that would change it is refused as before."""

    def test_reading_commands_work_and_change_nothing(self):
        listed = run(self.folder, "--library", self.golden(), "list").stdout
        self.assertEqual(len(listed.splitlines()), 3)
        for way in READ_ONLY_WAYS:
            with self.subTest(way):
                lib = self.golden("lib-%d" % READ_ONLY_WAYS.index(way))
                argv, reason = read_only_argv(way, lib)
                if argv is None:
                    self.skipTest(reason)
                out = tempfile.mkdtemp(prefix="out-", dir=self.folder)
                os.chmod(out, 0o777)
                before = folder_state(lib)

                def command(*args):
                    return subprocess.run([*argv, POLYKEEP, "--library", lib, *args], cwd=out,
                                          capture_output=True, text=True, timeout=60)

                got = command("list")
                self.assertEqual((got.returncode, got.stderr), (0, ""))
                self.assertEqual(got.stdout, listed)
                got = command("export", "-o", os.path.join(out, "all.syx"))
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertEqual(read(os.path.join(out, "all.syx")).count(b"\xf0"), 3)
                got = command("backup", out)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertIn("backup of 3 patches", got.stdout)
                (backup,) = glob.glob(os.path.join(out, "DadoZado-2*"))
                self.assertEqual(pair_bytes(backup), pair_bytes(lib))
                self.assert_clean(backup)
                self.write("more.syx", patch_dump(tone(90)))
                got = command("import", self.path("more.syx"))
                self.assertEqual(got.returncode, 1)
                self.assertRegex(got.stderr, r"cannot open the library in .*: system error (13|30): ")
                self.assertEqual(folder_state(lib), before)


class Backups(Folder):
    def test_backup_then_restore_after_asking(self):
        lib = self.golden()
        out = run(self.folder, "--library", lib, "backup")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("(checked: clean)", out.stdout)
        (backup,) = glob.glob(os.path.join(lib, "DadoZado-2*"))
        self.assertRegex(os.path.basename(backup), r"^DadoZado-\d{8}-\d{6}$")
        self.assertEqual(pair_bytes(backup), pair_bytes(lib))
        # The library changes; a "no" keeps it; a "y" puts the backup back
        # and keeps the replaced library.
        self.write("more.syx", patch_dump(tone(90)))
        run(self.folder, "--library", lib, "import", "more.syx")
        changed = pair_bytes(lib)
        no = run(self.folder, "--library", lib, "restore-backup", backup, stdin="n\n")
        self.assertEqual(no.returncode, 1)
        self.assertIn("Replace the library", no.stdout)
        self.assertEqual(pair_bytes(lib), changed)
        yes = run(self.folder, "--library", lib, "restore-backup", backup, stdin="y\n")
        self.assertEqual(yes.returncode, 0, yes.stdout + yes.stderr)
        self.assertEqual(pair_bytes(lib), pair_bytes(backup))
        (kept,) = glob.glob(os.path.join(lib, "DadoZado-replaced-*"))
        self.assertEqual(pair_bytes(kept), changed)
        self.assert_clean(lib)

    def test_a_question_ended_by_a_signal_keeps_nothing(self):
        # The folder named in the question goes as it goes after a "no":
        # Ctrl-C at the terminal, the terminal closing, a kill.
        lib = self.golden()
        self.assertEqual(run(self.folder, "--library", lib, "backup").returncode, 0)
        (backup,) = glob.glob(os.path.join(lib, "DadoZado-2*"))
        bad = self.golden("bad")
        with open(os.path.join(bad, "DadoZado.idx"), "r+b") as f:
            f.truncate(1024)  # every B-tree node gone: repair asks
        for command, folder, args, kept in (("restore-backup", lib, [backup], "DadoZado-replaced-*"),
                                            ("repair", bad, [], "DadoZado-damaged-*")):
            before = pair_bytes(folder)
            for how in ("Ctrl-C", "SIGHUP", "SIGTERM"):
                with self.subTest(command=command, how=how):
                    t = Terminal([POLYKEEP, "--library", folder, command, *args], cwd=self.folder)
                    try:
                        t.wait_for("Type y and Enter", timeout=20)
                        self.assertEqual(len(glob.glob(os.path.join(folder, kept))), 1)
                        if how == "Ctrl-C":
                            t.send("\x03")
                        else:
                            t.kill(getattr(signal, how))
                        self.assertNotEqual(t.wait_exit(20), 0)
                    finally:
                        t.close()
                    self.assertEqual(glob.glob(os.path.join(folder, kept)), [])
                    self.assertEqual(pair_bytes(folder), before)

    def test_a_backup_without_the_sequence_fails(self):
        # A sequence that cannot be read (here a folder of that name): the
        # patches are backed up, but the command must not report success.
        lib = self.golden()
        os.mkdir(os.path.join(lib, "DadoZado.seq"))
        out = run(self.folder, "--library", lib, "backup")
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        self.assertIn("the sequence was not copied", out.stderr)
        self.assertIn("(checked: clean)", out.stdout)

    @staticmethod
    def has_history(*folders):
        return any(os.path.exists(os.path.join(f, "DadoZado.hst")) for f in folders)

    def test_a_restore_whose_index_cannot_be_renamed_leaves_the_library_as_it_was(self):
        # strace fails the Nth rename: the temporary files' renames come
        # first (the two of the pair, and the history's when the backup or the
        # library has one), then the data file's, then the index file's. Without putting
        # the data file back, the library would pair the backup's data file
        # with the old index file.
        lib = self.golden()
        run(self.folder, "--library", lib, "backup")
        (backup,) = glob.glob(os.path.join(lib, "DadoZado-2*"))
        self.write("more.syx", patch_dump(tone(90)))
        run(self.folder, "--library", lib, "import", "more.syx")
        changed = pair_bytes(lib)
        temporaries = 3 if self.has_history(backup, lib) else 2
        for nth in (temporaries + 1, temporaries + 2):
            argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename",
                    "-e", "inject=rename:error=EIO:when=%d" % nth,
                    POLYKEEP, "--library", lib, "restore-backup", backup, "--yes"]
            out = subprocess.run(argv, cwd=self.folder, capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
            self.assertIn("cannot put the new files in place", out.stderr)
            self.assertIn("the library is as it was", out.stderr)
            self.assertEqual(pair_bytes(lib), changed, "rename %d" % nth)
            self.assertEqual(glob.glob(os.path.join(lib, "DadoZado.*.new")), [])
            self.assert_clean(lib)

    def test_a_restore_killed_between_its_renames_is_finished_by_the_next_open(self):
        # strace kills the restore at its data file's rename or at its index
        # file's, the data file already renamed (after the renames of the
        # temporary files: the pair's two, the history's). The next command
        # finishes the swap; without that, the first case keeps the replaced
        # library and the second pairs the backup's data file with the old
        # index file (which still opens, and reads wrong records).
        lib = self.golden()
        run(self.folder, "--library", lib, "backup")
        (backup,) = glob.glob(os.path.join(lib, "DadoZado-2*"))
        self.write("more.syx", patch_dump(tone(90)))
        for data_file in (1, 2):
            run(self.folder, "--library", lib, "import", "more.syx")
            temporaries = 3 if self.has_history(backup, lib) else 2
            nth = temporaries + data_file
            self.assertNotEqual(pair_bytes(lib), pair_bytes(backup))
            argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename",
                    "-e", "inject=rename:signal=SIGKILL:when=%d" % nth,
                    POLYKEEP, "--library", lib, "restore-backup", backup, "--yes"]
            killed = subprocess.run(argv, cwd=self.folder, capture_output=True, text=True, timeout=60)
            self.assertNotEqual(killed.returncode, 0, killed.stdout)
            self.assertTrue(os.path.exists(os.path.join(lib, "DadoZado.swap")), "rename %d" % nth)
            # The checker sees the pair the next open will finish.
            checked = isamcheck(lib)
            self.assertEqual(checked.returncode, 0, checked.stdout)
            self.assertIn("unfinished swap", checked.stdout)
            listed = run(self.folder, "--library", lib, "list")
            self.assertEqual(listed.returncode, 0, listed.stderr)
            self.assertEqual(pair_bytes(lib), pair_bytes(backup), "rename %d" % nth)
            # The restore's step came with the swap: the finished swap has it.
            steps = run(self.folder, "--library", lib, "history", "-n", "1")
            self.assertIn("Restored backup " + os.path.basename(backup), steps.stdout, "rename %d" % nth)
            # Nothing of the swap is left (the history beside the pair is no part of it).
            self.assertEqual(sorted(f for f in os.listdir(lib)
                                    if f.startswith("DadoZado.") and f != "DadoZado.hst"),
                             ["DadoZado.dat", "DadoZado.idx"])
            self.assert_clean(lib)
            for kept in glob.glob(os.path.join(lib, "DadoZado-replaced-*")):
                shutil.rmtree(kept)

    def test_backups_taken_while_an_import_writes_are_consistent(self):
        # Without the lock of the copy most of these backups catch the pair
        # between the writes of one call (27 of 30 when it was tried).
        bank = b"".join(patch_dump([(i * 7 + k * 31 + i // 128) % 128 for k in range(16)] +
                                   [1 << (i % 3), i % 32], patch=i % 128) for i in range(3000))
        self.write("many.syx", bank)
        for round_ in range(5):
            lib = self.path("lib%d" % round_)
            os.makedirs(lib)
            imp = subprocess.Popen([POLYKEEP, "--library", lib, "import", "many.syx"], cwd=self.folder,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                # Once records are being written (the pair's creation, under
                # an exclusive lock, is over), at a different point each round.
                dat = os.path.join(lib, "DadoZado.dat")
                while not os.path.exists(dat) or os.path.getsize(dat) < 2048 * (round_ + 1):
                    self.assertIsNone(imp.poll(), "the import ended before the backup")
                    time.sleep(0.001)
                out = run(self.folder, "--library", lib, "backup", self.folder)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                self.assertIn("(checked: clean)", out.stdout)
            finally:
                imp.wait(60)

    # The calls at which a backup writes, names or syncs something.
    BACKUP_WRITES = ("mkdir", "pwrite64", "write", "fsync", "fdatasync", "rename", "renameat2")

    def test_a_backup_killed_at_any_write_never_looks_like_a_backup(self):
        # strace kills the backup on entry to its Nth call of each kind, for
        # every N until a run goes through. A folder under a dated name is
        # then a whole backup; what a kill left under the temporary name is
        # removed by the next backup.
        lib = self.golden()
        with open(os.path.join(lib, "DadoZado.seq"), "wb") as f:
            f.write(b"\x00\x90\x3c\x40\x00\xfc")
        kills = 0
        for call in self.BACKUP_WRITES:
            for nth in range(1, 60):
                argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                        "-e", "inject=%s:signal=SIGKILL:when=%d" % (call, nth),
                        POLYKEEP, "--library", lib, "backup"]
                out = subprocess.run(argv, cwd=self.folder, capture_output=True, text=True,
                                     timeout=60, start_new_session=True)
                where = "%s %d" % (call, nth)
                for backup in glob.glob(os.path.join(lib, "DadoZado-2*")):
                    self.assertEqual(pair_bytes(backup), pair_bytes(lib), where)
                    self.assertEqual(read(os.path.join(backup, "DadoZado.seq")),
                                     read(os.path.join(lib, "DadoZado.seq")), where)
                    self.assert_clean(backup)
                    shutil.rmtree(backup)
                if out.returncode == 0:
                    break
                self.assertEqual(out.returncode, -9, where + ": " + out.stderr)  # SIGKILL
                kills += 1
                again = run(self.folder, "--library", lib, "backup")
                self.assertEqual(again.returncode, 0, where + ": " + again.stderr)
                self.assertEqual(glob.glob(os.path.join(lib, ".DadoZado-*")), [], where)
                for backup in glob.glob(os.path.join(lib, "DadoZado-2*")):
                    shutil.rmtree(backup)
        self.assertGreater(kills, 8)

    def test_what_a_killed_backup_left_is_not_restored_and_a_live_one_is_not_removed(self):
        lib = self.golden()
        argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                "-e", "inject=fsync:signal=SIGKILL:when=3", POLYKEEP, "--library", lib, "backup"]
        subprocess.run(argv, cwd=self.folder, capture_output=True, timeout=60, start_new_session=True)
        (left,) = glob.glob(os.path.join(lib, ".DadoZado-*.part"))
        before = pair_bytes(lib)
        # Also as a shell's folder completion gives it, with a slash at its end.
        for given in (left, left + "/", left + "//"):
            with self.subTest(given=given):
                out = run(self.folder, "--library", lib, "restore-backup", given, "--yes")
                self.assertEqual(out.returncode, 1)
                self.assertIn(left + " is what is left of a backup that did not finish", out.stderr)
                self.assertEqual(pair_bytes(lib), before)
        # One whose lock is held belongs to a backup still writing it.
        live = os.path.join(lib, ".DadoZado-20250101-000000-1.part")
        os.mkdir(live)
        fd = os.open(live, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            self.assertEqual(run(self.folder, "--library", lib, "backup").returncode, 0)
            self.assertEqual(glob.glob(os.path.join(lib, ".DadoZado-*.part")), [live])
        finally:
            os.close(fd)
        # A dead one holding a file of the user's is named, not removed.
        with open(os.path.join(live, "notes.txt"), "w") as f:
            f.write("mine")
        out = run(self.folder, "--library", lib, "backup")
        self.assertEqual(out.returncode, 0)
        self.assertIn("did not finish", out.stderr)
        self.assertEqual(read(os.path.join(live, "notes.txt")), b"mine")

    def test_a_damaged_backup_is_refused(self):
        lib = self.golden()
        bad = self.golden("bad")
        with open(os.path.join(bad, "DadoZado.idx"), "r+b") as f:
            f.seek(512)
            f.write(b"\x00\x07" * 40)
        before = pair_bytes(lib)
        out = run(self.folder, "--library", lib, "restore-backup", bad, "--yes")
        self.assertEqual(out.returncode, 1)
        self.assertIn("is damaged", out.stderr)
        self.assertEqual(pair_bytes(lib), before)

    def test_a_backup_says_what_its_check_found(self):
        # The check reads the copy itself: its count of patches is what the
        # line reports, and damage (a record's instrument changed under its
        # index entry, which listing now reports too) fails the backup. The
        # copy is kept either way: it is what the library holds.
        for name, status in (("clean", 0), ("damaged", 1)):
            with self.subTest(name):
                lib = self.golden(name)
                if status:
                    dat = os.path.join(lib, "DadoZado.dat")
                    at = read(dat).index(b"Bass\0")
                    with open(dat, "r+b") as f:
                        f.seek(at + 3)
                        f.write(b"t")
                    self.assertEqual(run(self.folder, "--library", lib, "list").returncode, 1)
                out = run(self.folder, "--library", lib, "backup")
                self.assertEqual(out.returncode, status, out.stdout + out.stderr)
                (backup,) = glob.glob(os.path.join(lib, "DadoZado-2*"))
                self.assertEqual(pair_bytes(backup), pair_bytes(lib))
                if status == 0:
                    self.assertRegex(out.stdout, r"^backup of %d patches in .*\(checked: clean\)\n$"
                                     % len(records(lib)))
                else:
                    self.assertEqual(out.stdout, "")
                    self.assertIn("its check found 1 problems", out.stderr)
                    self.assertIn("key does not match record 2", out.stderr)


class Repairs(Folder):
    """polykeep repair rebuilds a damaged library from its data file."""

    def damage(self, lib):
        # Only the dictionary and the first key description are left of the
        # index file: every B-tree node is gone.
        with open(os.path.join(lib, "DadoZado.idx"), "r+b") as f:
            f.truncate(1024)

    def test_a_record_not_as_written_is_named_and_not_kept(self):
        # A byte of one description flipped in the data file: no key covers
        # it, so only the records' checksums tell (the golden pair has none
        # until its first change, which makes them). list and export refuse
        # the library; repair rebuilds the rest, names the record it could not
        # keep by its place and readable text, and exits 1.
        lib = self.golden()
        self.write("more.syx", patch_dump(tone(91)))
        self.assertEqual(run(self.folder, "--library", lib, "import", "more.syx").returncode, 0)
        before = stored_patches(lib)
        path = os.path.join(lib, "DadoZado.dat")
        data = bytearray(read(path))
        slot = next(i for i in range(0, len(data) - 90, 91)
                    if data[i + 90] == 0x0A and data[i + 18] not in (0,))
        number = slot // 91 + 1
        victim = bytes(data[slot:slot + 90])
        data[slot + 19] ^= 0x01
        with open(path, "wb") as f:
            f.write(data)
        for command in (("list",), ("export", "-o", "out.syx")):
            out = run(self.folder, "--library", lib, *command)
            self.assertEqual(out.returncode, 1, command)
            self.assertIn("polykeep repair", out.stderr, command)
        self.assertNotEqual(isamcheck(lib).returncode, 0)
        out = run(self.folder, "--library", lib, "repair", "--yes")
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        self.assertIn("record %d (" % number, out.stdout)
        self.assertIn("its bytes are not those it was written with", out.stdout)
        self.assertIn("could not be kept", out.stderr)
        self.assert_clean(lib)
        after = stored_patches(lib)
        self.assertEqual(len(after), len(before) - 1)
        self.assertNotIn(victim[:18].hex(), [t for t, _, _ in after])

    def test_the_history_of_changes_goes_with_its_patches(self):
        # The annex beside the pair (DadoZado.hst, the program's history of
        # changes) is the layer's to carry, not to read: a backup takes it,
        # a restore keeps the library's (its own step added only when it
        # changes a patch, history_test.py), and a repair keeps the
        # library's, the damaged files keeping theirs.
        lib = self.golden()
        hst = os.path.join(lib, "DadoZado.hst")

        def put(path, text):
            with open(path, "w") as f:
                f.write(text)

        put(hst, "history before the backup")
        run(self.folder, "--library", lib, "backup")
        (backup,) = glob.glob(os.path.join(lib, "DadoZado-2*"))
        with open(os.path.join(backup, "DadoZado.hst")) as f:
            self.assertEqual(f.read(), "history before the backup")
        put(hst, "history since")
        out = run(self.folder, "--library", lib, "restore-backup", backup, "--yes")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        with open(hst) as f:
            self.assertEqual(f.read(), "history since")
        (kept,) = glob.glob(os.path.join(lib, "DadoZado-replaced-*"))
        with open(os.path.join(kept, "DadoZado.hst")) as f:
            self.assertEqual(f.read(), "history since")
        os.unlink(os.path.join(backup, "DadoZado.hst"))
        out = run(self.folder, "--library", lib, "restore-backup", backup, "--yes")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        with open(hst) as f:
            self.assertEqual(f.read(), "history since")
        put(hst, "history to keep")
        self.damage(lib)
        out = run(self.folder, "--library", lib, "repair", "--yes")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        with open(hst) as f:
            self.assertEqual(f.read(), "history to keep")
        put(hst, "history after the repair")
        (damaged,) = glob.glob(os.path.join(lib, "DadoZado-damaged-*"))
        with open(os.path.join(damaged, "DadoZado.hst")) as f:
            self.assertEqual(f.read(), "history to keep")

    def test_a_damaged_library_is_rebuilt_and_the_damaged_files_kept(self):
        lib = self.golden()
        before = stored_patches(lib)
        same = run(self.folder, "--library", lib, "repair")
        self.assertEqual(same.returncode, 0, same.stderr)
        self.assertIn("is not damaged (%d patches); nothing changed" % len(before), same.stdout)
        self.damage(lib)
        damaged = pair_bytes(lib)
        listed = run(self.folder, "--library", lib, "list")
        self.assertEqual(listed.returncode, 1)  # the damage is real
        self.assertIn("polykeep repair rebuilds it", listed.stderr)
        no = run(self.folder, "--library", lib, "repair", stdin="n\n")
        self.assertEqual(no.returncode, 1)
        self.assertEqual(pair_bytes(lib), damaged)
        out = run(self.folder, "--library", lib, "repair", "--yes")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("Rebuilt the library with %d patches" % len(before), out.stdout)
        self.assert_clean(lib)
        self.assertEqual(sorted(stored_patches(lib)), sorted(before))
        (kept,) = glob.glob(os.path.join(lib, "DadoZado-damaged-*"))
        self.assertEqual(pair_bytes(kept), damaged)
        # The pair and its records' checksums, nothing of the damaged ones.
        self.assertEqual(sorted(f for f in os.listdir(lib) if f.startswith("DadoZado.")),
                         ["DadoZado.dat", "DadoZado.idx", "DadoZado.sum"])

    def test_a_data_file_changed_under_its_index_is_damage(self):
        # The index is intact, but a slot no longer holds the record its
        # entries name: listing or exporting says the library is damaged
        # instead of showing the slot's bytes as a patch.
        # (list and export read by instrument: a changed instrument is what
        # their index can tell.)
        for what, at, change in (("an instrument byte flipped", 80, lambda b: b ^ 0x20),
                                 ("the slot's in-use mark cleared", 90, lambda b: 0)):
            with self.subTest(what):
                lib = self.golden(what.replace(" ", "_").replace("'", ""))
                path = os.path.join(lib, "DadoZado.dat")
                dat = bytearray(read(path))
                dat[91 + at] = change(dat[91 + at])  # the second record
                with open(path, "wb") as f:
                    f.write(dat)
                damaged = pair_bytes(lib)
                for args in (["list"], ["export", "-o", "out.syx"]):
                    out = run(self.folder, "--library", lib, *args)
                    self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                    self.assertIn("polykeep repair rebuilds it", out.stderr)
                    self.assertEqual(pair_bytes(lib), damaged)

    def test_what_a_killed_import_left_in_the_journal_is_rebuilt_too(self):
        # An import killed after a call's journal record but before its data
        # block leaves a tone that only the journal holds; the index file is
        # then damaged so that the layer cannot open the library at all. The
        # rebuilt library holds that tone, and the journal does not stay
        # beside the new pair.
        self.write("bank.syx", b"".join(patch_dump(tone(100 + i), patch=i) for i in range(40)))
        self.write("more.syx", b"".join(patch_dump(tone(300 + i), patch=i) for i in range(40)))

        def in_data_file(lib):
            dat = read(os.path.join(lib, "DadoZado.dat"))
            return sum(1 for at in range(0, len(dat) - 90, 91) if dat[at + 90] == 0x0A)

        for n in range(20, 200):
            lib = self.library("lib%d" % n)
            run(self.folder, "--library", lib, "import", "bank.syx")
            argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64",
                    "-e", "inject=pwrite64:signal=SIGKILL:when=%d" % n,
                    POLYKEEP, "--library", lib, "import", "more.syx"]
            # Open elsewhere too, so that the import goes call by call
            # through the journal (alone it imports into a copy).
            with HeldLock(lib, OPEN_LOCKS, exclusive=False):
                subprocess.run(argv, cwd=self.folder, capture_output=True, timeout=60)
            expected = sorted(stored_patches(lib))  # the checker applies the journal
            if len(expected) <= in_data_file(lib):
                shutil.rmtree(lib)
                continue
            self.damage(lib)
            with open(os.path.join(lib, "DadoZado.idx"), "r+b") as f:
                f.seek(512)
                f.write(bytes(512))  # no key descriptions: the layer cannot open it
            out = run(self.folder, "--library", lib, "repair", "--yes")
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            self.assertFalse(os.path.exists(os.path.join(lib, "DadoZado.log")))
            self.assert_clean(lib)
            self.assertEqual(sorted(stored_patches(lib)), expected)
            (kept,) = glob.glob(os.path.join(lib, "DadoZado-damaged-*"))
            self.assertTrue(os.path.exists(os.path.join(kept, "DadoZado.log")))
            return
        self.fail("no kill left a tone in the journal only")

class ImportAsOneStep(Folder):
    """An import into a library nobody else has open is one step for the
    disk as for the user: killed at any call that writes a file or changes
    a name, it leaves the library as it was or with the whole import, never
    part of it, and the next commands clear what it left. The same kills of
    an import that goes call by call (the library open elsewhere) leave
    half imports, so the kills fall where half an import can happen."""

    CALLS = ("pwrite64", "write", "fsync", "rename", "link", "unlink", "mkdir")

    def counts_after_kills(self, open_elsewhere):
        self.write("bank.syx", b"".join(patch_dump(tone(100 + i), patch=i) for i in range(20)))
        self.write("more.syx", b"".join(patch_dump(tone(300 + i), patch=i) for i in range(20)))
        counts = set()
        for call in self.CALLS:
            for n in range(1, 400):
                lib = self.library("lib-%s-%d" % (call, n))
                run(self.folder, "--library", lib, "import", "bank.syx")
                argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                        "-e", "inject=%s:signal=SIGKILL:when=%d" % (call, n),
                        POLYKEEP, "--library", lib, "import", "more.syx"]
                with HeldLock(lib, OPEN_LOCKS, exclusive=False) if open_elsewhere else contextlib.nullcontext():
                    done = subprocess.run(argv, cwd=self.folder, capture_output=True, timeout=60)
                if done.returncode == 0:  # past the import's last such call
                    shutil.rmtree(lib)
                    break
                listed = run(self.folder, "--library", lib, "list")
                self.assertEqual(listed.returncode, 0, listed.stderr)
                counts.add(len(listed.stdout.splitlines()))
                # The history goes with the library: its steps hold every
                # tone the library has, the first import's and what the
                # killed one kept.
                history = run(self.folder, "--library", lib, "history", "--json")
                self.assertEqual(history.returncode, 0, history.stderr)
                steps = json.loads(history.stdout)
                self.assertEqual(sum(s["patches"] for s in steps), len(listed.stdout.splitlines()),
                                 (call, n, steps))
                self.assertEqual(steps[-1]["text"], "Imported bank.syx", (call, n))
                self.assert_clean(lib)
                # Whatever the kill left beside the library goes with the next import.
                again = run(self.folder, "--library", lib, "import", "bank.syx")
                self.assertEqual(again.returncode, 0, again.stderr)
                # (the records' checksums are there once a change has made them)
                self.assertEqual(sorted(set(os.listdir(lib)) - {"DadoZado.sum"}),
                                 ["DadoZado.dat", "DadoZado.hst", "DadoZado.idx"], (call, n))
                shutil.rmtree(lib)
        return counts

    def test_a_kill_leaves_the_library_as_it_was_or_with_the_whole_import(self):
        counts = self.counts_after_kills(open_elsewhere=False)
        self.assertTrue(counts <= {20, 40}, counts)

    def test_the_same_kills_call_by_call_leave_half_imports(self):
        counts = self.counts_after_kills(open_elsewhere=True)
        self.assertTrue(any(20 < c < 40 for c in counts), counts)


class FullInstrument(Folder):
    """An instrument holds 65,536 patches (its index numbers them in 16 bits):
    a tone refused for that is named as not stored, never counted as on file."""

    MOST = 65536
    FULL = "instrument Pad is full (65536 patches)"

    @staticmethod
    def numbered(n):
        """A well-formed tone of its own for every n below 2**21."""
        return [n & 0x7F, (n >> 7) & 0x7F, (n >> 14) & 0x7F] + [64] * 13 + [0x01, 0]

    def catalogue(self, name, entries):
        patches = [{"instrument": instrument, "description": "tone %d" % n,
                    "tone": bytes(self.numbered(n)).hex()} for instrument, n in entries]
        self.write(name, json.dumps({"patches": patches}).encode())
        return name

    def test_import_and_repair_name_the_tones_a_full_instrument_refused(self):
        lib = self.library()
        self.write("full.syx", b"".join(patch_dump(self.numbered(n), patch=n % 128)
                                        for n in range(self.MOST + 10)))
        new_pad = [("Pad", 70000 + i) for i in range(4)]
        strings = [("Strings", 80000 + i) for i in range(3)]
        cases = [
            # what, arguments, summary, exit status
            ("ten more than fit", ["full.syx", "--instrument", "Pad"],
             "imported 65536, already on file 0, not stored 10: " + self.FULL, 1),
            ("tones on file beside new ones of the full instrument and of another",
             [self.catalogue("mixed.json", [("Pad", 5), ("Pad", 6)] + new_pad + strings)],
             "imported 3, already on file 2, not stored 4: " + self.FULL +
             # Numbered tones differ in their first bytes only: all near.
             "\n3 imported tones are near ones already on file: polykeep duplicates lists them", 1),
            ("only tones on file", [self.catalogue("again.json", [("Pad", 7), ("Strings", 80000)])],
             "imported 0, already on file 2", 0),
        ]
        for what, args, summary, status in cases:
            with self.subTest(what):
                # 65,536 calls: without a sync each.
                out = run(self.folder, "--library", lib, "import", *args, env={"ISAMSYNC": "off"})
                self.assertEqual(out.stdout, summary + "\n", out.stderr)
                self.assertEqual(out.returncode, status, out.stderr)
        check = isamcheck(lib)
        self.assertEqual(check.returncode, 0, check.stdout)
        self.assertIn("%d records" % (self.MOST + 3), check.stdout)

        # A damaged data file holding one record more of Pad than fits: the
        # rebuild stores the others and names the one it could not store.
        dat = bytearray(read(os.path.join(lib, "DadoZado.dat")))
        at = dat.find(b"Strings\0")
        dat[at:at + 8] = b"Pad".ljust(8, b"\0")
        self.write(os.path.join(lib, "DadoZado.dat"), bytes(dat))
        # Without the records' checksums (as an older version leaves a
        # pair), which would refuse the changed record as not as written.
        os.unlink(os.path.join(lib, "DadoZado.sum"))
        out = run(self.folder, "--library", lib, "repair", "--yes", env={"ISAMSYNC": "off"})
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        self.assertIn("Rebuilt the library with %d patches;" % (self.MOST + 2), out.stdout)
        (kept,) = glob.glob(os.path.join(lib, "DadoZado-damaged-*"))
        self.assertEqual(out.stderr, "polykeep: repair: not stored 1: %s; the damaged files in %s "
                         "still hold them\n" % (self.FULL, os.path.basename(kept)))
        self.assert_clean(lib)


class SendBank(Folder):
    def test_guided_restore_into_the_virtual_juno(self):
        bank = [tone(100 + i) for i in range(3)]
        self.write("bank.syx", b"".join(patch_dump(t, patch=p) for t, p in zip(bank, (0, 9, 63))))
        self.write("bank.json", b'{"patches": [{"position": 1, "description": "Warm pad"}]}')
        sock = self.path("vj.sock")
        juno = VirtualJuno(VIRTUAL_JUNO, sock)
        cmd = out = None
        try:
            env = dict(os.environ, POLYKEEP_MIDI="unix:" + sock)
            env.pop("POLYKEEP_LIBRARY", None)
            cmd = subprocess.Popen([POLYKEEP, "send-bank", "bank.syx"], cwd=self.folder, env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
            out = Lines(cmd.stdout, "send-bank")

            def wait_out(pattern):
                out.wait(pattern, timeout=20)

            wait_out(r"Tone 1/3 'A11 of bank.syx' sent: hold WRITE and press A11")
            juno.say("wait 100", "write A11", "select A12", "select A11")  # a wrong one first
            wait_out(r"A12 was selected, not A11")
            wait_out(r"A11 confirmed")
            wait_out(r"Tone 2/3 'Warm pad' sent: hold WRITE and press A22")
            juno.say("wait 100", "select A22")  # pressed without writing: not confirmed
            wait_out(r"A22 holds another tone")
            cmd.stdin.write("r")
            cmd.stdin.flush()
            wait_out(r"Tone 2/3 .* press A22")
            juno.say("wait 100", "write A22", "select A22")
            wait_out(r"A22 confirmed")
            wait_out(r"Tone 3/3 .* press A88")
            cmd.stdin.write("s")
            cmd.stdin.flush()
            wait_out(r"confirmed 2 of 3, skipped 1$")
            self.assertEqual(cmd.wait(20), 0)  # a tone skipped on purpose is no failure
        finally:
            # A send-bank left waiting for a key after a failure would hold
            # the test runner's output open, and the run with it.
            if cmd is not None:
                if cmd.poll() is None:
                    cmd.kill()
                cmd.wait()
                try:
                    cmd.stdin.close()
                except OSError:
                    pass  # a key it could no longer take
                if out is not None:
                    out.thread.join(10)
                cmd.stdout.close()
            juno.stop()

    def guide(self, sock, bank, env=None):
        """send-bank on bank.syx through the virtual Juno's socket; the
        process and a reader of its lines."""
        self.write("bank.syx", bank)
        full = dict(os.environ, POLYKEEP_MIDI="unix:" + sock, **(env or {}))
        full.pop("POLYKEEP_LIBRARY", None)
        cmd = subprocess.Popen([POLYKEEP, "send-bank", "bank.syx"], cwd=self.folder, env=full,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, bufsize=1)
        return cmd, Lines(cmd.stdout, "send-bank")

    def finish(self, cmd, out):
        if cmd.poll() is None:
            cmd.kill()
        cmd.wait()
        for f in (cmd.stdin, cmd.stderr):
            try:
                f.close()
            except OSError:
                pass
        out.thread.join(10)
        cmd.stdout.close()

    def test_what_send_bank_says_and_its_status(self):
        # Each row: what happens after the first tone (A11) is sent, in
        # order (the virtual Juno's script lines, keys typed, a line waited
        # for), then the last line, the complaint and the exit status. The
        # instrument's silence is waited for one second in the row about it
        # and for a minute in the others (a test setting; two minutes by
        # default), so that a loaded machine cannot make those rows silent.
        rows = [
            ("written into A12 instead",
             [("juno", ["wait 100", "write A12", "select A12"]),
              ("see", r"the tone was written into A12, not A11: A12's tone was overwritten"), ("keys", "s")],
             "confirmed 0 of 1, skipped 1, overwritten by mistake A12", "", 1),
            ("skipped on purpose", [("keys", "s"), ("see", r"^  skipped$")], "confirmed 0 of 1, skipped 1", "", 0),
            ("quit before the end", [("keys", "q")], "confirmed 0 of 1, skipped 0, not sent 1", "", 1),
            ("no answer", [], "confirmed 0 of 1, skipped 0, not sent 1",
             "polykeep: send-bank: no answer from the instrument: A11 was not confirmed in 1 s (is the "
             "Juno-106 connected, on the channel given, its MIDI function switch at III? Another program "
             "may hold its connection)\n", 1),
        ]
        for name, steps, last, complaint, status in rows:
            with self.subTest(name):
                sock = self.path("vj.sock")
                juno = VirtualJuno(VIRTUAL_JUNO, sock)
                cmd = out = None
                try:
                    wait = "1" if name == "no answer" else "60"
                    cmd, out = self.guide(sock, patch_dump(tone(120)), {"POLYKEEP_SEND_BANK_WAIT_S": wait})
                    out.wait(r"Tone 1/1 .* press A11", timeout=20)
                    for kind, what in steps:
                        if kind == "juno":
                            juno.say(*what)
                        elif kind == "keys":
                            cmd.stdin.write(what)
                            cmd.stdin.flush()
                        else:
                            out.wait(what, timeout=20)
                    out.wait("^" + re.escape(last) + "$", timeout=20)
                    self.assertEqual(cmd.wait(20), status)
                    self.assertEqual(cmd.stderr.read(), complaint)
                finally:
                    if cmd is not None:
                        self.finish(cmd, out)
                    juno.stop()

    def test_an_instrument_held_by_another_program_is_said(self):
        # The virtual Juno serves one peer at a time: with the program's
        # connection in place, send-bank's is never served and its tones
        # arrive nowhere. It must not wait forever nor claim success.
        sock = self.path("vj.sock")
        juno = VirtualJuno(VIRTUAL_JUNO, sock)
        held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        cmd = out = None
        try:
            held.connect(sock)
            cmd, out = self.guide(sock, patch_dump(tone(121)), {"POLYKEEP_SEND_BANK_WAIT_S": "1"})
            self.assertEqual(cmd.wait(30), 1)
            out.wait(r"^confirmed 0 of 1, skipped 0, not sent 1$", timeout=20)
            self.assertIn("no answer from the instrument: A11 was not confirmed", cmd.stderr.read())
        finally:
            held.close()
            if cmd is not None:
                self.finish(cmd, out)
            juno.stop()

    def test_no_instrument_is_said_before_anything_is_sent(self):
        self.write("bank.syx", patch_dump(tone(1)))
        out = run(self.folder, "send-bank", "bank.syx", env={"POLYKEEP_MIDI": "none"})
        self.assertEqual(out.returncode, 1)
        self.assertEqual(out.stderr, "polykeep: send-bank: the instrument cannot be reached (no instrument "
                                     "found; set POLYKEEP_MIDI); nothing sent\n")
        self.assertNotIn("sent:", out.stdout)

    def test_nothing_connected_is_one_line(self):
        self.write("bank.syx", patch_dump(tone(1)))
        out = run(self.folder, "send-bank", "bank.syx", env={"POLYKEEP_MIDI": "unix:" + self.path("none.sock")})
        self.assertEqual(out.returncode, 1)
        self.assertEqual(len(out.stderr.strip().splitlines()), 1, out.stderr)


class StandardMidiFiles(Folder):
    MIDO = "import mido, sys\n"

    def mido(self, script):
        out = subprocess.run(["/usr/bin/python3", "-c", self.MIDO + script], cwd=self.folder,
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def test_export_read_by_mido(self):
        lib = self.library()
        # A recording as the interface delivers it: a note at 10 clocks, its
        # end 245 clocks later over an overflow, a program change, a measure
        # end, and the data end.
        self.write("lib/DadoZado.seq", bytes([0x0A, 0x90, 0x3C, 0x40, 0xF8, 0x05, 0x3C, 0x00,
                                             0x10, 0xC0, 0x05, 0x20, 0xF9, 0x03, 0xFC]))
        out = run(self.folder, "--library", lib, "seq", "export", "-o", "song.mid")
        self.assertEqual(out.returncode, 0, out.stderr)
        got = self.mido("f = mido.MidiFile('song.mid')\n"
                        "print(f.type, f.ticks_per_beat, len(f.tracks))\n"
                        "for m in f.tracks[0]: print(m.time, m.hex() if not m.is_meta else m.type,"
                        " getattr(m, 'tempo', ''))\n").splitlines()
        self.assertEqual(got, ["0 120 1", "0 set_tempo 600000", "10 90 3C 40 ", "245 90 3C 00 ",
                               "16 C0 05 ", "35 end_of_track "])

    def test_import_written_by_mido_plays_in_the_program(self):
        self.mido("f = mido.MidiFile(type=1, ticks_per_beat=96)\n"
                  "t0 = mido.MidiTrack(); f.tracks.append(t0)\n"
                  "t0.append(mido.MetaMessage('set_tempo', tempo=1000000))\n"
                  "t1 = mido.MidiTrack(); f.tracks.append(t1)\n"
                  "t1.append(mido.Message('program_change', program=3, channel=4, time=0))\n"
                  "t1.append(mido.Message('note_on', note=64, velocity=90, channel=4, time=0))\n"
                  "t1.append(mido.Message('note_off', note=64, velocity=64, channel=4, time=48))\n"
                  "f.save('in.mid')\n")
        lib = self.library()
        out = run(self.folder, "--library", lib, "seq", "import", "in.mid", "--channel", "2")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("left out 1 events", out.stdout)
        seq = read(os.path.join(lib, "DadoZado.seq"))
        # 48 ticks of 96 at one beat a second: half a second, 100 clocks.
        self.assertEqual(seq, bytes([0x00, 0x91, 64, 90, 100, 0x81, 64, 64, 0x00, 0xFC]))
        again = run(self.folder, "--library", lib, "seq", "import", "in.mid")
        self.assertEqual(again.returncode, 1)
        self.assertIn("--replace", again.stderr)
        with Session(lib) as s:
            s.wait_panel()
            s.juno.clear()
            s.t.send("p")
            s.wait_message("Sequence Stopped", timeout=20)
            s.juno.wait_for_bytes(b"\x91\x40\x5a")
            s.juno.wait_for_bytes(b"\x81\x40\x40")
            self.assertEqual(s.quit(), 0)
        # mido reads the sequence back out as the same notes.
        self.assertEqual(run(self.folder, "--library", lib, "seq", "export", "-o", "back.mid").returncode, 0)
        got = self.mido("for m in mido.MidiFile('back.mid'):\n"
                        "    print(m.hex() if not m.is_meta else m.type, round(m.time, 3))\n").splitlines()
        self.assertEqual(got, ["set_tempo 0", "91 40 5A 0", "81 40 40 0.5", "end_of_track 0"])



def run_bytes(folder, *args, stdin=b"", env=None):
    """run() for commands whose output or input is bytes (-o -, import -)."""
    full_env = dict(os.environ)
    full_env.pop("POLYKEEP_LIBRARY", None)
    full_env.update(env or {})
    return subprocess.run([POLYKEEP, *args], cwd=folder, capture_output=True, input=stdin,
                          env=full_env, timeout=60)


def hex_tone(seed):
    return "".join("%02X" % b for b in tone(seed))


def with_real_time(dump, at=(1, 5, 12, 23)):
    """The dump with a clock (F8) and active sensing (FE) before each of the
    positions: what a cable with a clock running carries."""
    out = bytearray()
    for i, b in enumerate(dump):
        if i in at:
            out += b"\xF8\xFE"
        out.append(b)
    return bytes(out)


def catalogue(*entries):
    return json.dumps({"patches": list(entries)}).encode()


class Case:
    """One row of the shell user's table: files put in the folder first
    (beside "lib", a copy of the stored pair, and "new", an empty folder),
    the command line, the standard input; then the exit status, the one line
    on the standard error stream ("" for none, else a regular expression
    matched against all of it), the last line on the standard output (a
    regular expression, None for no check), the files that must be left
    byte for byte as they were (or still missing), and a last check of
    what the command did."""

    def __init__(self, name, args, status, stderr, stdout=None, files=None, stdin=b"",
                 same=(), check=None, prepare=None):
        self.name, self.args, self.status, self.stderr, self.stdout = name, args, status, stderr, stdout
        self.files, self.stdin, self.same, self.check, self.prepare = files or {}, stdin, same, check, prepare


NOTHING_IN_A_SYX = (r"polykeep: (.*): nothing to import \(looked for Juno-106 patch dumps and manual "
                    r"settings, F0 41 30 or 31 \.\.\. F7; catalogues are read by their \.json or \.csv name\)")
ALL_LIBRARY_FILES = ("lib/DadoZado.dat", "lib/DadoZado.idx")


def listed(case_self, lib):
    return run(case_self.folder, "--library", lib, "list").stdout


def mido_bank(case_self, name, dumps, type_=1, notes=True):
    """A standard MIDI file written by mido: the dumps as System Exclusive
    events in a track of their own (type 1) or among the notes (type 0)."""
    script = ("import mido\n"
              "f = mido.MidiFile(type=%d)\n"
              "t = mido.MidiTrack(); f.tracks.append(t)\n" % type_)
    if type_ == 1:
        script += ("t.append(mido.MetaMessage('set_tempo', tempo=500000))\n"
                   "t = mido.MidiTrack(); f.tracks.append(t)\n")
    if notes:
        script += ("t.append(mido.Message('note_on', note=60, velocity=64, time=0))\n"
                   "t.append(mido.Message('note_on', note=60, velocity=0, time=96))\n")
    for d in dumps:
        script += "t.append(mido.Message('sysex', data=%r, time=10))\n" % list(d[1:-1])
    script += "f.save(%r)\n" % name
    out = subprocess.run(["/usr/bin/python3", "-c", script], cwd=case_self.folder,
                         capture_output=True, text=True, timeout=60)
    case_self.assertEqual(out.returncode, 0, out.stderr)


def escape_in_library(case_self, lib):
    """The golden pair with "Round" described as ESC [ 2 J d: a library
    another tool wrote control characters into (the description is no key,
    so the pair stays sound)."""
    path = os.path.join(lib, "DadoZado.dat")
    data = read(path)
    at = data.index(b"Round\x00")
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(b"\x1b[2Jd")


class ShellUse(Folder):
    """What a shell user meets at the edges: files of every kind other tools
    write, honest exit statuses, no file replaced unasked, no terminal codes
    from data, texts changed said, and editing from the shell."""

    def cases(self):
        bank2 = patch_dump(tone(10), patch=0) + patch_dump(tone(11), patch=1)
        long_text = "A very long description that goes on and on past sixty characters"
        return [
            # A file with nothing to import fails, saying what was looked for.
            Case("a text file", ["--library", "new", "import", "notes.txt"], 1, NOTHING_IN_A_SYX,
                 r"imported 0, already on file 0", files={"notes.txt": b"just some words\n"},
                 check=lambda: self.assertEqual(os.listdir(self.path("new")), [])),
            Case("our own CSV", ["--library", "new", "import", "bank.csv"], 0, "",
                 r"imported 3, already on file 0",
                 prepare=lambda: run(self.folder, "--library", "lib", "export", "--format", "csv",
                                     "-o", "bank.syx"),
                 check=lambda: self.assertEqual(records(self.path("new")), records(self.path("lib")))),
            Case("a CSV without the tone column", ["--library", "new", "import", "t.csv"], 1,
                 r"polykeep: t\.csv: no \"tone\" column in the first line .*", None,
                 files={"t.csv": b"instrument,description\r\nPad,Warm\r\n"}),
            Case("a catalogue without patches", ["--library", "new", "import", "c.json"], 1,
                 r"polykeep: c\.json: nothing to import \(looked for \"patches\" with a \"tone\".*",
                 r"imported 0, already on file 0", files={"c.json": catalogue()}),
            Case("a MIDI file of four dumps, type 1", ["--library", "new", "import", "bank.mid"], 0, "",
                 r"imported 4, already on file 0",
                 prepare=lambda: mido_bank(self, "bank.mid", [patch_dump(tone(20 + i), patch=i)
                                                              for i in range(4)]),
                 check=lambda: self.assertIn("Imported   A14 bank.mid", listed(self, "new"))),
            Case("a MIDI file of four dumps among notes, type 0", ["--library", "new", "import", "b0.mid"],
                 0, "", r"imported 4, already on file 0",
                 prepare=lambda: mido_bank(self, "b0.mid", [patch_dump(tone(24 + i), patch=i)
                                                            for i in range(4)], type_=0)),
            Case("a MIDI file of notes only", ["--library", "new", "import", "notes.mid"], 1,
                 r"polykeep: notes\.mid: nothing to import \(looked for Juno-106 patch dumps and "
                 r"manual settings among its 0 System Exclusive events\)", r"imported 0, already on file 0",
                 prepare=lambda: mido_bank(self, "notes.mid", [])),
            # Real-time bytes inside a dump are legal MIDI.
            Case("clock bytes inside the dumps", ["--library", "new", "import", "clock.syx"], 0, "",
                 r"imported 2, already on file 0",
                 files={"clock.syx": with_real_time(patch_dump(tone(30))) + b"\xF8" +
                        with_real_time(patch_dump(tone(31), patch=1), at=(2, 22))}),
            Case("clock bytes in the dumps of a MIDI file", ["--library", "new", "import", "clk.mid"], 0, "",
                 r"imported 1, already on file 0",
                 prepare=lambda: self.write("clk.mid", bytes.fromhex("4D546864000000060000000100604D54726B") +
                                            self.smf_track(self.sysex_event(with_real_time(patch_dump(tone(32)))) +
                                                           b"\x00\xFF\x2F\x00"))),
            # A catalogue beside a .syx without positions: found by tone.
            Case("a catalogue beside without positions", ["--library", "new", "import", "bank.syx"], 0, "",
                 r"imported 2, already on file 0",
                 files={"bank.syx": bank2,
                        "bank.json": catalogue({"instrument": "Pad", "description": "Warm pad",
                                                "tone": hex_tone(11)},
                                               {"instrument": "Bass", "description": "Deep",
                                                "tone": hex_tone(10)})},
                 check=lambda: self.assertEqual(
                     [line[:19] for line in listed(self, "new").splitlines()],
                     ["Bass       Deep    ", "Pad        Warm pad"])),
            Case("a catalogue beside that cannot name its tones", ["--library", "new", "import", "bank.syx"],
                 0, r"polykeep: import: bank\.json beside bank\.syx was not used: its entries have "
                 r"neither \"position\" nor \"tone\" to find their tones by",
                 r"imported 2, already on file 0",
                 files={"bank.syx": bank2, "bank.json": catalogue({"description": "x"})}),
            Case("a CSV catalogue beside a .syx", ["--library", "new", "import", "bank.syx"], 0, "",
                 r"imported 2, already on file 0",
                 files={"bank.syx": bank2,
                        "bank.csv": ("tone,instrument,description\n%s,Pad,From CSV\n" % hex_tone(10)).encode()},
                 check=lambda: self.assertIn("Pad        From CSV", listed(self, "new"))),
            # No terminal codes from data: replaced on the way in, shown on the way out.
            Case("control characters in a catalogue", ["--library", "new", "import", "c.json"], 0, "",
                 r"imported 1, already on file 0, changed 1 texts \(3 control characters as \?\)",
                 files={"c.json": catalogue({"instrument": "Pad", "description": "\x1b]0;owned\x07\x1b[2J",
                                             "tone": hex_tone(40)})},
                 check=lambda: self.assertEqual(records(self.path("new"))[0][18:32], b"?]0;owned??[2J")),
            Case("control characters on file are shown, not sent", ["--library", "lib", "list"], 0, "",
                 None, prepare=lambda: escape_in_library(self, self.path("lib")),
                 check=lambda: self.assertEqual(listed(self, "lib").splitlines()[0][:16],
                                                "Bass       ^[[2J")),
            Case("a library folder with control characters", ["--library", "\x1b]0;x\x07lib", "repair"], 0, "",
                 r"The library in .*/\^\[\]0;x\^Glib is not damaged \(3 patches\); nothing changed\.",
                 prepare=lambda: self.golden("\x1b]0;x\x07lib")),
            Case("a backup folder given with a slash at its end", ["--library", "lib", "backup", "bk/"], 0, "",
                 r"backup of 3 patches in [^ ]*[^/]/bk/DadoZado-\d{8}-\d{6} \(checked: clean\)",
                 prepare=lambda: os.mkdir(self.path("bk"))),
            Case("a file name with control characters", ["--library", "new", "import", "\x1b[2J.syx"], 1,
                 r"polykeep: cannot read .*/\^\[\[2J\.syx: No such file or directory"),
            # No file replaced unasked; every file written named.
            Case("an unnamed catalogue is not replaced", ["--library", "lib", "export", "-o", "out.syx"], 1,
                 r"polykeep: export: out\.json is there already and was not named on the command line; "
                 r"--force replaces it, --catalogue names another; nothing written",
                 files={"out.json": b"mine"}, same=("out.json", "out.syx")),
            Case("--force replaces it", ["--library", "lib", "export", "-o", "out.syx", "--force"], 0, "",
                 r"exported 3 patches to out\.syx and out\.json", files={"out.json": b"mine"}),
            Case("--catalogue names another", ["--library", "lib", "export", "-o", "out.syx", "--catalogue",
                                               "names.csv"], 0, "", r"exported 3 patches to out\.syx and names\.csv",
                 files={"out.json": b"mine"}, same=("out.json",),
                 check=lambda: self.assertTrue(read(self.path("names.csv")).startswith(b"position,"))),
            Case("the default output is not replaced", ["--library", "lib", "export", "--format", "syx"], 1,
                 r"polykeep: export: DadoZado-export\.syx is there already and was not named .*",
                 files={"DadoZado-export.syx": b"old"}, same=("DadoZado-export.syx",)),
            Case("a named output is replaced", ["--library", "lib", "export", "--format", "syx", "-o", "o.syx"],
                 0, "", r"exported 3 patches to o\.syx", files={"o.syx": b"old"},
                 check=lambda: self.assertEqual(len(read(self.path("o.syx"))), 72)),
            # What the output's name leads to is written, never replaced by a file.
            Case("an output that is a link to /dev/null", ["--library", "lib", "export", "--format", "syx",
                                                           "-o", "null.syx"], 0, "", r"exported 3 patches to null\.syx",
                 prepare=lambda: os.symlink("/dev/null", self.path("null.syx")),
                 check=lambda: self.assertEqual(os.readlink(self.path("null.syx")), "/dev/null")),
            Case("an output that is a device", ["--library", "lib", "export", "-o", "null.syx"], 0, "",
                 r"exported 3 patches to null\.syx",
                 prepare=lambda: os.symlink("/dev/null", self.path("null.syx")),
                 # a device has no folder to put a catalogue beside it in (/dev)
                 check=lambda: self.assertFalse(os.path.exists(self.path("null.json")))),
            Case("an output that is a link to a file", ["--library", "lib", "export", "-o", "link.syx"], 0, "",
                 r"exported 3 patches to link\.syx and link\.json", files={"banks/real.syx": b"old"},
                 prepare=lambda: os.symlink("banks/real.syx", self.path("link.syx")),
                 check=lambda: (self.assertEqual(os.readlink(self.path("link.syx")), "banks/real.syx"),
                                self.assertEqual(len(read(self.path("banks", "real.syx"))), 72),
                                self.assertEqual(sorted(os.listdir(self.path("banks"))), ["real.syx"]))),
            Case("an output that is a named pipe", ["--library", "lib", "export", "--format", "syx", "-o", "p.syx"],
                 0, "", r"exported 3 patches to p\.syx", prepare=lambda: self.pipe_reader("p.syx"),
                 check=lambda: self.assert_pipe_read("p.syx", 72)),
            # A command that fails leaves every file it would have written as it was.
            Case("a catalogue that cannot be written", ["--library", "lib", "export", "-o", "out.syx", "--catalogue",
                                                        "missing/c.json"], 1,
                 r"polykeep: cannot write .*/missing/c\.json: No such file or directory",
                 files={"out.syx": b"old"}, same=("out.syx",),
                 check=lambda: self.assertEqual(sorted(os.listdir(self.folder)), ["lib", "new", "out.syx"])),
            # Failing only once all of it was written (a full disk): the
            # other file, complete by then, is not put in place either.
            Case("a catalogue that fails at its end", ["--library", "lib", "export", "-o", "out.syx", "--catalogue",
                                                       "/dev/full"], 1,
                 r"polykeep: cannot write /dev/full: No space left on device",
                 files={"out.syx": b"old"}, same=("out.syx",),
                 check=lambda: self.assertEqual(sorted(os.listdir(self.folder)), ["lib", "new", "out.syx"])),
            Case("dumps that fail at their end", ["--library", "lib", "export", "-o", "/dev/full", "--catalogue",
                                                  "out.json"], 1,
                 r"polykeep: cannot write /dev/full: No space left on device",
                 files={"out.json": b"old"}, same=("out.json",),
                 check=lambda: self.assertEqual(sorted(os.listdir(self.folder)), ["lib", "new", "out.json"])),
            Case("the default sequence export is not replaced", ["--library", "lib", "seq", "export"], 1,
                 r"polykeep: seq export: DadoZado\.mid is there already and was not named .*",
                 files={"lib/DadoZado.seq": bytes([0x00, 0x90, 0x3C, 0x40, 0x10, 0xFC]), "DadoZado.mid": b"old"},
                 same=("DadoZado.mid",)),
            # - is the standard input or output.
            Case("export -o - writes the dumps to the standard output", ["--library", "lib", "export", "-o", "-"],
                 0, r"exported 3 patches to the standard output\n", None,
                 check=lambda: self.assertEqual(sorted(os.listdir(self.folder)), ["lib", "new"])),
            Case("export -o - with a catalogue named", ["--library", "lib", "export", "-o", "-", "--catalogue",
                                                        "c.json"], 0,
                 r"exported 3 patches to the standard output and c\.json\n", None,
                 check=lambda: self.assertEqual(sorted(os.listdir(self.folder)), ["c.json", "lib", "new"])),
            Case("import - reads dumps", ["--library", "new", "import", "-"], 0, "",
                 r"imported 2, already on file 0", stdin=bank2,
                 check=lambda: self.assertIn("Imported   A12 standard input", listed(self, "new"))),
            Case("import - reads a catalogue", ["--library", "new", "import", "-"], 0, "",
                 r"imported 1, already on file 0",
                 stdin=catalogue({"instrument": "Pad", "description": "Piped", "tone": hex_tone(41)})),
            Case("seq import - reads a MIDI file", ["--library", "lib", "seq", "import", "-"], 0, "",
                 r"imported 2 note events on channel 1 into DadoZado\.seq",
                 stdin=bytes.fromhex("4D546864000000060000000100604D54726B") +
                 self.smf_track(bytes.fromhex("00903C40 60803C00 00FF2F00")),
                 check=lambda: self.assertTrue(os.path.exists(self.path("lib", "DadoZado.seq")))),
            Case("seq import - reads something else", ["--library", "new", "seq", "import", "-"], 1,
                 r"polykeep: seq import: the standard input: not a standard MIDI file \(no MThd header\)",
                 stdin=b"hello\n", check=lambda: self.assertEqual(os.listdir(self.path("new")), [])),
            Case("import - reads nothing", ["--library", "new", "import", "-"], 1,
                 NOTHING_IN_A_SYX.replace("(.*)", "the standard input"), r"imported 0, already on file 0"),
            Case("a catalogue whose entries have no tone", ["--library", "new", "import", "c.json"], 1,
                 r"polykeep: c\.json: an entry without \"tone\" was skipped",
                 r"imported 0, already on file 0, 1 malformed", files={"c.json": catalogue({"description": "x"})}),
            # Texts cut or changed are said.
            Case("an instrument cut and its case changed", ["--library", "new", "import", "c.json"], 0, "",
                 r"imported 1, already on file 0, changed 1 texts \(1 cut to fit, 1 in the instrument's "
                 r"letter case\)",
                 files={"c.json": catalogue({"instrument": "KR-106 community", "description": "Pad",
                                             "tone": hex_tone(42)})},
                 check=lambda: self.assertTrue(listed(self, "new").startswith("Kr-106 com Pad "))),
            Case("a description cut, a character outside code page 437", ["--library", "new", "import", "c.json"],
                 0, "", r"imported 2, already on file 0, changed 2 texts \(1 cut to fit, 1 characters "
                 r"outside code page 437 as \?\)",
                 files={"c.json": catalogue({"instrument": "Pad", "description": long_text, "tone": hex_tone(43)},
                                            {"instrument": "Pad", "description": "Snow \u2603?", "tone": hex_tone(44)})}),
            Case("texts stored as given are not counted", ["--library", "new", "import", "c.json"], 0, "",
                 r"imported 1, already on file 0",
                 files={"c.json": catalogue({"instrument": "Pad", "description": "What? Caf\u00e9",
                                             "tone": hex_tone(45)})}),
            # Editing from the shell.
            Case("edit by tone", ["--library", "lib", "edit", "78030E19242F3A45505B66717C07121D0118",
                                  "--description", "Rounder", "--instrument", "sub bass"], 0, "",
                 r"Edited Bass / Round to Sub bass / Rounder",
                 check=lambda: self.assertIn("Sub bass   Rounder", listed(self, "lib"))),
            Case("edit by search, one found", ["--library", "lib", "edit", "--search", "GRAND",
                                               "--description", "Grand"], 0, "",
                 r"Edited Piano / Bright grand, chorus to Piano / Grand"),
            Case("edit by search, two found, without --all", ["--library", "lib", "edit", "--search", "piano",
                                                              "--description", "x"], 1,
                 r"polykeep: edit: 2 patches match 'piano' \(polykeep list --search shows them\); --all "
                 r"changes every one; nothing changed", same=ALL_LIBRARY_FILES),
            Case("edit by search, two found, with --all", ["--library", "lib", "edit", "--search", "piano",
                                                           "--all", "--instrument", "Keys"], 0, "",
                 r"Edited Piano / Electric to Keys / Electric",
                 check=lambda: self.assertEqual(listed(self, "lib").count("Keys "), 2)),
            Case("edit a tone not on file", ["--library", "lib", "edit", hex_tone(50), "--description", "x"], 1,
                 r"polykeep: edit: no patch with the tone %s in the library; nothing changed" % hex_tone(50),
                 same=ALL_LIBRARY_FILES),
            Case("edit with a control character", ["--library", "lib", "edit", "--search", "Round",
                                                    "--description", "a\x1bb"], 2,
                 r"polykeep: edit: --description holds a control character \(see polykeep help edit\)",
                 same=ALL_LIBRARY_FILES),
            Case("edit with an instrument too long", ["--library", "lib", "edit", "--search", "Round",
                                                      "--instrument", "KR-106 community"], 2,
                 r"polykeep: edit: --instrument is longer than 10 characters \(see polykeep help edit\)",
                 same=ALL_LIBRARY_FILES),
            Case("edit with an instrument of blanks", ["--library", "lib", "edit", "--search", "Round",
                                                       "--instrument", "   "], 2,
                 r"polykeep: edit: --instrument cannot be empty: patches are found by it \(see polykeep help edit\)",
                 same=ALL_LIBRARY_FILES),
            Case("edit with something that is not a tone", ["--library", "lib", "edit", "78030E", "--description",
                                                            "x"], 2,
                 r"polykeep: edit: 78030E is not a tone: 36 hex digits of bytes 00-7F .*", same=ALL_LIBRARY_FILES),
            Case("erase by search", ["--library", "lib", "erase", "--search", "round"], 0, "",
                 r"Erased Bass / Round",
                 check=lambda: self.assertEqual(len(listed(self, "lib").splitlines()), 2)),
            Case("erase without a library", ["--library", "new", "erase", "--search", "round"], 1,
                 r"polykeep: erase: no library in .*/new; nothing changed",
                 check=lambda: self.assertEqual(os.listdir(self.path("new")), [])),
        ]

    def pipe_reader(self, name):
        """A named pipe with a reader behind it, as `cat < p.syx &` would be."""
        os.mkfifo(self.path(name))
        self.piped = []

        def reader():
            with open(self.path(name), "rb") as f:
                self.piped.append(f.read())
        self.reader = threading.Thread(target=reader, daemon=True)
        self.reader.start()

    def assert_pipe_read(self, name, size):
        # Checked first: a pipe replaced by a file never gets its writer.
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path(name)).st_mode), "the pipe was replaced")
        self.reader.join(timeout=20)
        self.assertEqual([len(b) for b in self.piped], [size])

    def smf_track(self, events):
        return len(events).to_bytes(4, "big") + events

    def sysex_event(self, message):
        """F0 and the length of what follows it (under 128 here)."""
        return bytes([0x00, 0xF0, len(message) - 1]) + message[1:]

    def test_each_case(self):
        for case in self.cases():
            with self.subTest(case.name):
                for name in os.listdir(self.folder):
                    shutil.rmtree(self.path(name)) if os.path.isdir(self.path(name)) else os.unlink(self.path(name))
                self.golden("lib")
                self.library("new")
                for name, data in case.files.items():
                    os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
                    self.write(name, data)
                if case.prepare:
                    case.prepare()
                before = {name: read(self.path(name)) if os.path.exists(self.path(name)) else None
                          for name in case.same}
                out = run_bytes(self.folder, *case.args, stdin=case.stdin)
                stderr, stdout = out.stderr.decode(errors="replace"), out.stdout.decode(errors="replace")
                self.assertEqual(out.returncode, case.status, stdout + stderr)
                if case.stderr == "":
                    self.assertEqual(stderr, "")
                else:
                    self.assertRegex(stderr, "^(" + case.stderr + ")\n?$")
                    self.assertEqual(len(stderr.strip().splitlines()), 1, stderr)
                self.assertNotIn("\x1b", stdout + stderr)
                if case.stdout is not None:
                    self.assertRegex(stdout.strip().splitlines()[-1] if stdout.strip() else "",
                                     "^(" + case.stdout + ")$")
                for name, data in before.items():
                    self.assertEqual(read(self.path(name)) if os.path.exists(self.path(name)) else None, data, name)
                if case.check:
                    case.check()
                for lib in ("lib", "new"):
                    if os.listdir(self.path(lib)):
                        self.assert_clean(self.path(lib))

    def test_export_to_the_standard_output_reads_back(self):
        lib = self.golden()
        out = run_bytes(self.folder, "--library", lib, "export", "-o", "-")
        self.assertEqual(out.returncode, 0, out.stderr)
        back = self.library("back")
        imp = run_bytes(self.folder, "--library", back, "import", "-", stdin=out.stdout)
        self.assertEqual(imp.returncode, 0, imp.stderr)
        self.assertEqual([r[:18] for r in records(back)], [r[:18] for r in records(lib)])

    def test_dumps_are_not_written_to_a_terminal(self):
        lib = self.golden()
        escape_in_library(self, lib)
        # (the command, its status, a text the terminal shows)
        rows = [(["export", "-o", "-"], 2, "not for a terminal"),
                (["seq", "export", "-o", "-"], 2, "not for a terminal"),
                # the terminal under a name of its own
                (["export", "-o", "/dev/stdout"], 2, "-o /dev/stdout writes patch dumps"),
                (["seq", "export", "-o", "/dev/stdout", "--force"], 2, "-o /dev/stdout writes a standard MIDI"),
                # a CSV catalogue on the terminal shows a text's control characters
                (["export", "-o", "x.syx", "--format", "csv", "--catalogue", "-"], 0, "Bass,^[[2Jd,")]
        self.write(os.path.join(lib, "DadoZado.seq"), bytes([0x00, 0x90, 0x3C, 0x40, 0x10, 0xFC]))
        for args, status, shown in rows:
            with self.subTest(args):
                t = Terminal([POLYKEEP, "--library", lib, *args], cwd=self.folder)
                try:
                    self.assertEqual(t.wait_exit(20), status, t.dump())
                    t.pump(0.1)
                    self.assertIsNotNone(t.find(shown), t.dump())
                    self.assertIsNotNone(t.find("exported" if status == 0 else "which"), t.dump())
                finally:
                    t.close()

    def test_a_catalogue_beside_that_cannot_be_read_is_said(self):
        # Root reads every file: the command runs as another user.
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run as another user")
        path = self.folder
        while path.startswith(tempfile.gettempdir() + "/"):
            os.chmod(path, os.stat(path).st_mode | 0o005)
            path = os.path.dirname(path)
        os.chmod(self.folder, 0o777)
        os.chmod(self.library("new"), 0o777)
        self.write("bank.syx", patch_dump(tone(10)) + patch_dump(tone(11), patch=1))
        os.chmod(self.write("bank.json", catalogue({"instrument": "Pad", "description": "Warm",
                                                    "tone": hex_tone(10)})), 0)
        out = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", POLYKEEP,
                              "--library", "new", "import", "bank.syx"], cwd=self.folder, capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        self.assertRegex(out.stderr, r"^polykeep: cannot read .*/bank\.json: Permission denied "
                                     r"\(the catalogue beside it\)\n$")
        self.assertEqual(os.listdir(self.path("new")), [])

    def test_a_file_that_is_the_standard_output_gets_only_its_bytes(self):
        lib = self.golden()
        self.write(os.path.join(lib, "DadoZado.seq"), bytes([0x00, 0x90, 0x3C, 0x40, 0x10, 0xFC]))
        for args, said, size in ((["export", "--format", "syx", "-o", "/dev/stdout"], "exported 3 patches", 72),
                                 (["seq", "export", "-o", "/dev/stdout"], "exported 1 events", None)):
            with self.subTest(args):
                out = run_bytes(self.folder, "--library", lib, *args)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn(said.encode(), out.stderr)
                self.assertNotIn(b"exported", out.stdout)
                if size is not None:
                    self.assertEqual(len(out.stdout), size)

    def test_restore_backup_names_the_folder_it_used(self):
        # Two restores in one second: the second keeps the library in a
        # folder with -2 after the time, and must say so. Folders for the
        # next seconds are made first, so the names are taken whenever the
        # command runs.
        lib = self.golden()
        out = run(self.folder, "--library", lib, "backup", self.folder)
        (backup,) = glob.glob(self.path("DadoZado-2*"))
        now = time.time()
        for second in range(0, 20):
            os.mkdir(os.path.join(lib, time.strftime("DadoZado-replaced-%Y%m%d-%H%M%S",
                                                     time.localtime(now + second))))
        taken = set(os.listdir(lib))
        self.write("more.syx", patch_dump(tone(90)))
        run(self.folder, "--library", lib, "import", "more.syx")
        changed = pair_bytes(lib)
        out = run(self.folder, "--library", lib, "restore-backup", backup, "--yes")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        (made,) = set(os.listdir(lib)) - taken - {"DadoZado.dat", "DadoZado.idx", "DadoZado.hst"}
        self.assertRegex(made, r"^DadoZado-replaced-\d{8}-\d{6}-2$")
        self.assertIn("The library now there is kept in %s.\n" % made, out.stdout)
        self.assertEqual(pair_bytes(os.path.join(lib, made)), changed)
        # Asked and refused: nothing made, nothing changed.
        no = run(self.folder, "--library", lib, "restore-backup", backup, stdin="n\n")
        self.assertEqual(no.returncode, 1)
        self.assertEqual(set(os.listdir(lib)) - {"DadoZado.hst"}, taken | {made, "DadoZado.dat", "DadoZado.idx"})

    def test_edit_while_the_program_runs(self):
        lib = self.golden()
        self.write("one.syx", patch_dump(tone(80), patch=9))
        with Session(lib) as s:
            s.wait_panel()
            self.assertEqual(run(self.folder, "--library", lib, "import", "one.syx").returncode, 0)
            out = run(self.folder, "--library", lib, "edit", hex_tone(80), "--description", "From the shell")
            self.assertEqual(out.returncode, 0, out.stderr)
            s.dump_in(tone(80), patch=3)
            s.t.wait_until(lambda: "From the shell" in s.t.row_text(22), 10, "the edited description")
            # The program does not hold the patch it shows: erasing it from
            # the shell goes ahead, and the panel follows.
            out = run(self.folder, "--library", lib, "erase", hex_tone(80), env=SHORT_WAIT)
            self.assertEqual(out.returncode, 0, out.stderr)
            s.t.wait_until(lambda: "From the shell" not in s.t.row_text(22), 10, "the erase shown")
            s.dump_in(tone(81), patch=4)
            s.dump_in(tone(80), patch=3)
            s.t.wait_until(lambda: s.patch_field() == "A14", 10, "the erased tone again")
            self.assertNotIn("From the shell", s.t.row_text(22))
            self.assertEqual(s.quit(), 0)
        self.assert_clean(lib)
        self.assertEqual(len(stored_patches(lib)), 3)



class Colours(Folder):
    """NO_COLOR draws the panel as on a terminal without colours, every
    character where it was; --color chooses for the commands."""

    def panel(self, lib, env):
        with Session(lib, env=env) as s:
            s.wait_panel()
            s.t.finish_frame()
            rows = [s.t.row_text(r) for r in range(1, 26)]
            colours = {s.t.pc_colours(r, c) for r in range(1, 26) for c in range(1, 81)}
            self.assertEqual(s.quit(), 0)
        return rows, colours

    def test_no_color_keeps_the_layout_without_colours(self):
        lib = self.golden()
        coloured_rows, coloured = self.panel(lib, {})
        plain_rows, plain = self.panel(lib, {"NO_COLOR": "1"})
        self.assertEqual(plain_rows, coloured_rows)
        self.assertGreater(len(coloured), 3)  # the panel is coloured without it
        self.assertEqual(plain, {(None, None)})
        # An empty NO_COLOR asks for nothing.
        _, again = self.panel(lib, {"NO_COLOR": ""})
        self.assertEqual(again, coloured)

    def test_color_option_of_the_commands(self):
        red = "\x1b[1;31mpolykeep:\x1b[0m no command 'nope'"
        cases = [([], {}, False), (["--color=always"], {}, True), (["--color=always"], {"NO_COLOR": "1"}, True),
                 (["--color=never"], {}, False), (["--color=auto"], {}, False)]
        for options, env, coloured in cases:
            with self.subTest(options=options, env=env):
                out = run(self.folder, *options, "nope", env=env)
                self.assertEqual(out.returncode, 2)
                self.assertEqual(out.stderr.startswith(red), coloured, out.stderr)
                self.assertEqual("\x1b" in out.stderr, coloured, out.stderr)
        out = run(self.folder, "--color=sometimes", "list")
        self.assertEqual((out.returncode, out.stderr), (2, "polykeep: --color is never, auto or always\n"))


class Installed(Folder):
    """cmake --install puts the programs, their manual pages and the shell
    completion under a prefix; the pages render without warnings and bash
    completes the commands."""

    def setUp(self):
        super().setUp()
        self.prefix = self.path("prefix")
        build = os.path.dirname(os.path.abspath(POLYKEEP))
        out = subprocess.run(["cmake", "--install", build, "--prefix", self.prefix],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def test_programs_and_manual_pages(self):
        for program in ("polykeep", "virtual-juno", "isamcheck"):
            with self.subTest(program):
                self.assertTrue(os.access(os.path.join(self.prefix, "bin", program), os.X_OK))
                page = os.path.join(self.prefix, "share", "man", "man1", program + ".1")
                out = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page], capture_output=True,
                                     text=True, timeout=60, env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8",
                                                                     MANPAGER="cat", PAGER="cat"))
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stderr, "")
                self.assertIn(program.upper(), out.stdout)
        text = subprocess.run(["man", "-l", os.path.join(self.prefix, "share", "man", "man1", "polykeep.1")],
                              capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MANPAGER="cat")).stdout
        # The keys, every command, the settings and the files.
        for section in ("KEYS", "COMMANDS", "ENVIRONMENT", "FILES"):
            self.assertRegex(text, r"\n%s\n" % section)
        for word in ("Bulk Save", "Jumble", "import", "export", "list", "backup", "restore-backup", "repair",
                     "send-bank", "seq export", "seq import", "edit", "erase", "POLYKEEP_MIDI",
                     "POLYKEEP_LIBRARY", "NO_COLOR", "ISAMBUFS", "DadoZado.dat", "DadoZado.seq"):
            self.assertIn(word, text)
        # Every command the program knows is in the page.
        for line in run(self.folder, "--help").stdout.splitlines():
            if line.startswith("  polykeep "):
                self.assertIn(line.split()[1], text)
        # And every script command of the virtual Juno-106 in its page.
        juno = os.path.join(os.path.dirname(os.path.abspath(POLYKEEP)), "virtual-juno")
        usage = subprocess.run([juno, "--help"], capture_output=True, text=True, timeout=60).stdout
        page = subprocess.run(["man", "-l", os.path.join(self.prefix, "share", "man", "man1", "virtual-juno.1")],
                              capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MANPAGER="cat")).stdout
        # (each command with its words, then blanks, then what it does)
        commands = re.findall(r"^  ([a-z]+)(?: \S+)* {2,}\S", usage.split("Commands:", 1)[1], re.M)
        self.assertIn("select", commands)
        for command in commands:
            self.assertRegex(page, r"\n {7}([^\n]*, )?%s\b" % command, command)

    def test_the_shells_complete_the_commands(self):
        # A real Tab in an interactive bash and zsh, with the installed
        # completion: bash's file sourced, zsh's folder in fpath.
        share = os.path.join(self.prefix, "share")
        shells = [
            ("bash", ["bash", "--norc", "--noprofile", "-i"],
             "source %s\r" % os.path.join(share, "bash-completion", "completions", "polykeep")),
            ("zsh", ["zsh", "-f", "-i"],
             "fpath=(%s $fpath); autoload -Uz compinit; compinit -u -D\r" % os.path.join(share, "zsh", "site-functions")),
        ]
        typed = [("polykeep ex\t", "polykeep export "), ("--form\t", "polykeep export --format "),
                 ("c\t", "polykeep export --format csv "), ("\x15polykeep seq im\t", "$ polykeep seq import "),
                 ("--re\t", "polykeep seq import --replace "),
                 # bash takes "=" as a break between words: the value after
                 # it is completed, and the command after it still found.
                 ("\x15polykeep --color=n\t", "$ polykeep --color=never "),
                 ("export --chan\t", "polykeep --color=never export --channel "),
                 # A folder whose name has a blank in it.
                 ("\x15polykeep --library my\\ l\t", "$ polykeep --library my\\ lib/")]
        for shell, argv, setup in shells:
            with self.subTest(shell):
                if shutil.which(argv[0]) is None:
                    self.skipTest(shell + " is not installed")
                env = {"PS1": "$ ", "PROMPT": "$ ", "HOME": self.folder, "TERM": "xterm-256color",
                       "INPUTRC": "/dev/null"}
                os.makedirs(self.path("my lib"), exist_ok=True)
                os.makedirs(self.path("my other"), exist_ok=True)
                t = Terminal(argv, cwd=self.folder, env=env)
                try:
                    t.wait_for("$ ", timeout=20)
                    t.send(setup)
                    t.send("echo ready\r")
                    t.wait_for("ready", timeout=20)
                    for keys, shown in typed:
                        t.send(keys)
                        t.wait_until(lambda: t.find(shown) is not None, 20, "%s's completion %r" % (shell, shown))
                    t.send("\x03")
                finally:
                    t.close()


class History(Folder):
    """polykeep history, undo and redo on imports: each import one step."""

    def steps(self, lib, *args):
        out = run(self.folder, "--library", lib, "history", *args)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def test_imports_undone_and_redone_step_by_step(self):
        lib = self.library()
        self.write("a.syx", b"".join(patch_dump(tone(i), patch=i) for i in range(3)))
        self.write("b.syx", b"".join(patch_dump(tone(i), patch=i) for i in range(2, 5)))
        self.write("c.syx", patch_dump(tone(9)))
        self.assertEqual(run(self.folder, "--library", lib, "import", "a.syx").returncode, 0)
        after_a = records(lib)
        self.assertEqual(run(self.folder, "--library", lib, "import", "b.syx").returncode, 0)
        after_b = records(lib)
        self.assertEqual(len(after_b), 5)
        listed = self.steps(lib).splitlines()
        self.assertEqual(len(listed), 2)
        self.assertRegex(listed[0], r"^\s+2  \d{4}-\d\d-\d\d \d\d:\d\d  Imported b\.syx \(2 patches\)$")
        self.assertRegex(listed[1], r"^\s+1  .*  Imported a\.syx \(3 patches\)$")
        self.assertEqual(len(self.steps(lib, "-n", "1").splitlines()), 1)
        steps = json.loads(self.steps(lib, "--json"))
        self.assertEqual([(s["number"], s["text"], s["patches"], s["undone"]) for s in steps],
                         [(2, "Imported b.syx", 2, False), (1, "Imported a.syx", 3, False)])

        cases = [
            # command, what it prints, the records after it
            (["undo"], "undone 2: Imported b.syx (2 patches)\n", after_a),
            (["redo"], "redone 2: Imported b.syx (2 patches)\n", after_b),
            (["undo", "1"], "undone 2: Imported b.syx (2 patches)\n"
                            "undone 1: Imported a.syx (3 patches)\n", []),
            (["undo"], "nothing to undo\n", []),
            (["redo"], "redone 1: Imported a.syx (3 patches)\n", after_a),
        ]
        for command, printed, after in cases:
            with self.subTest(command):
                out = run(self.folder, "--library", lib, *command)
                self.assertEqual((out.returncode, out.stdout), (0, printed), out.stderr)
                self.assertEqual(records(lib), after)
        self.assertIn("(undone)", self.steps(lib).splitlines()[0])
        # A new change drops the step that could have been done again.
        self.assertEqual(run(self.folder, "--library", lib, "import", "c.syx").returncode, 0)
        out = run(self.folder, "--library", lib, "redo")
        self.assertEqual(out.stdout, "nothing to redo\n")
        self.assertEqual([json.loads(self.steps(lib, "--json"))[i]["number"] for i in (0, 1)], [3, 1])
        for args, status in ((["undo", "0"], 2), (["undo", "99"], 1), (["history", "-n", "x"], 2),
                             (["redo", "1"], 2)):
            with self.subTest(args):
                out = run(self.folder, "--library", lib, *args)
                self.assertEqual(out.returncode, status, out.stdout + out.stderr)
        self.assert_clean(lib)

    def test_an_undo_of_a_step_changed_since_is_refused(self):
        lib = self.library()
        self.write("a.syx", b"".join(patch_dump(tone(i), patch=i) for i in range(3)))
        self.assertEqual(run(self.folder, "--library", lib, "import", "a.syx").returncode, 0)
        history = read(os.path.join(lib, "DadoZado.hst"))
        # The patches taken off by an undo that the history then forgets:
        # as if a program without it had erased them.
        self.assertEqual(run(self.folder, "--library", lib, "undo").returncode, 0)
        self.write(os.path.join(lib, "DadoZado.hst"), history)
        before = pair_bytes(lib)
        out = run(self.folder, "--library", lib, "undo")
        self.assertEqual(out.returncode, 1)
        self.assertIn("not undone: step 1 (Imported a.syx (3 patches)) was changed since by another "
                      "program", out.stderr)
        self.assertEqual(pair_bytes(lib), before)
        self.assertEqual(read(os.path.join(lib, "DadoZado.hst")), history)


    def test_a_sequence_replaced_by_seq_import_is_undone(self):
        lib = self.library()
        self.write("a.syx", patch_dump(tone(1)))
        self.assertEqual(run(self.folder, "--library", lib, "import", "a.syx").returncode, 0)
        old = bytes([0x00, 0x90, 0x30, 0x40, 0x10, 0x80, 0x30, 0x40, 0x00, 0xFC])
        self.write("lib/DadoZado.seq", old)
        made = subprocess.run(["/usr/bin/python3", "-c",
                               "import mido\n"
                               "f = mido.MidiFile(type=0, ticks_per_beat=96)\n"
                               "t = mido.MidiTrack(); f.tracks.append(t)\n"
                               "t.append(mido.Message('note_on', note=64, velocity=90, time=0))\n"
                               "t.append(mido.Message('note_off', note=64, velocity=64, time=48))\n"
                               "f.save('in.mid')\n"], cwd=self.folder, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        out = run(self.folder, "--library", lib, "seq", "import", "in.mid", "--replace")
        self.assertEqual(out.returncode, 0, out.stderr)
        new = read(os.path.join(lib, "DadoZado.seq"))
        self.assertNotEqual(new, old)
        out = run(self.folder, "--library", lib, "undo")
        self.assertEqual(out.stdout, "undone 2: Imported sequence in.mid\n", out.stderr)
        self.assertEqual(read(os.path.join(lib, "DadoZado.seq")), old)
        out = run(self.folder, "--library", lib, "redo")
        self.assertEqual(out.stdout, "redone 2: Imported sequence in.mid\n", out.stderr)
        self.assertEqual(read(os.path.join(lib, "DadoZado.seq")), new)
        self.assertEqual(json.loads(self.steps(lib, "--json"))[0]["sequence"], True)


if __name__ == "__main__":
    unittest.main()
