"""End-to-end tests of finding patches in a long library: the list window
reaching every patch, the search as you type, the patches nearest a tone and
what the program says of a dump near a patch on file. The libraries are
built by polykeep import without the journal (ISAMSYNC=off), in a moment.

    POLYKEEP=build/polykeep ISAMCHECK=build/isamcheck /usr/bin/python3 finding_test.py [Class]
"""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instrument import patch_dump  # noqa: E402
from polykeep_test import POLYKEEP, Folder, Session  # noqa: E402


def numbered_tone(n):
    """A tone of its own for every n below two million (its first three
    bytes), the others spread as a library's are, so that two of them are
    rarely near."""
    rest, x = [], n * 2654435761 % 2**32
    for _ in range(13):
        x = (x * 1103515245 + 12345) % 2**31
        rest.append(x >> 16 & 0x7F)
    return [n & 0x7F, n >> 7 & 0x7F, n >> 14 & 0x7F] + rest + [0x02, 0]


def build_library(folder, groups):
    """Imports each (instrument, count) group as count tones described
    "INSTRUMENT 1" to "INSTRUMENT count"; returns the tones in list order
    (instruments alphabetically, each in the order imported)."""
    tones = {}
    n = 0
    for instrument, count in groups:
        bank = os.path.join(folder, "bank.syx")
        with open(bank, "wb") as f:
            group = [numbered_tone(n + k) for k in range(count)]
            f.write(b"".join(patch_dump(t, patch=k % 128) for k, t in enumerate(group)))
        n += count
        env = dict(os.environ, ISAMSYNC="off")
        env.pop("POLYKEEP_LIBRARY", None)
        out = subprocess.run([POLYKEEP, "--library", folder, "import", bank, "--instrument",
                              instrument, "--description", instrument + " %n"],
                             capture_output=True, text=True, env=env, timeout=120)
        assert out.returncode == 0, out.stderr
        os.unlink(bank)
        tones[instrument] = group
    return [t for name in sorted(tones) for t in tones[name]]


class ListWindow:
    """Reading the list window: the highlighted entry and the rows."""

    def __init__(self, session):
        self.s = session

    @property
    def width(self):
        """The entry numbers' width: 3, or more in a longer list, whose
        column split (under the foot of the frame) moves right with it."""
        return self.s.t.row_text(22).index("\u2567") + 1 - 13

    def number(self, row):
        text = self.s.t.text(row, 2, self.width).strip()
        return int(text) if text else None

    def description(self, row):
        return self.s.t.text(row, 15 + self.width, 58).strip()

    def highlighted(self):
        for row in range(2, 22):
            if self.s.t.pc_colours(row, 3 + self.width + 2)[1] == 7:  # light grey
                return self.number(row)
        return None

    def wait_highlighted(self, number, description=None):
        def shown():
            if self.highlighted() != number:
                return False
            if description is None:
                return True
            row = next(r for r in range(2, 22) if self.number(r) == number)
            return self.description(row) == description
        self.s.t.wait_until(shown, 30, "entry %d (%s) highlighted" % (number, description))

    def title(self):
        return self.s.t.row_text(1)

    def assert_rows_run_on(self):
        """The rows shown are numbered one after another."""
        numbers = [self.number(row) for row in range(2, 22)]
        shown = [n for n in numbers if n is not None]
        assert shown == list(range(shown[0], shown[0] + len(shown))), numbers


class LongList(Folder):
    """700 patches (100 of Bass, then 600 of Pad): more than the 512 the
    list's table holds, and one instrument with more than that alone."""

    def setUp(self):
        super().setUp()
        self.tones = build_library(self.folder, [("Bass", 100), ("Pad", 600)])

    def test_the_list_reaches_the_last_patch_and_search_narrows_and_comes_back(self):
        with Session(self.folder) as s:
            s.wait_panel()
            w = ListWindow(s)
            s.t.send("l")
            s.t.wait_for(" 700 Patches on File ", row=1)
            w.wait_highlighted(1, "Bass 1")
            # Page by page past the table's 512 to the last page, then down to
            # the last patch; the instrument hears it.
            s.juno.clear()
            s.t.send_key("pgdn", 35)
            s.t.send_key("down", 19)
            w.wait_highlighted(700, "Pad 600")
            s.juno.wait_for_bytes(patch_dump(self.tones[699]))
            w.assert_rows_run_on()
            self.assertEqual(w.number(21), 700)
            s.t.send_key("down")  # nothing after it
            time.sleep(0.2)
            w.wait_highlighted(700, "Pad 600")
            # And back to the first.
            s.t.send_key("pgup", 36)
            s.t.send_key("up", 19)
            w.wait_highlighted(1, "Bass 1")
            # The search narrows as typed and Escape brings the whole list back.
            s.t.send("/")
            s.type("pad 1")
            s.t.wait_for(" 111 of 700 Patches match 'pad 1' ", row=1)  # 1, 10-19, 100-199
            w.wait_highlighted(1, "Pad 1")
            s.t.send("\x1b")
            s.t.wait_for(" 700 Patches on File ", row=1)
            w.wait_highlighted(1, "Bass 1")
            # Enter keeps the narrowed list; its last entry is reached too.
            s.t.send("/")
            s.type("D 59")
            s.t.wait_for(" 11 of 700 Patches match 'D 59' ", row=1)  # Pad 59, 590-599
            s.t.send("\r")
            s.t.wait_for("Position with", row=25)
            s.t.send_key("down", 10)
            w.wait_highlighted(11, "Pad 599")
            s.t.send("\r")
            s.t.wait_for("Bulk Save", row=24)
            s.t.wait_until(lambda: s.field(22) == "Pad 599", 10, "the chosen patch on the panel")
            # F lists the instrument's 600, every one of them.
            s.t.send("f")
            s.t.wait_for(" 600 Pad on File ", row=1)
            s.t.send_key("pgdn", 30)
            s.t.send_key("down", 19)
            w.wait_highlighted(600, "Pad 600")
            s.t.send("/")
            s.type("bass")
            s.t.wait_for(" 0 of 600 Patches match 'bass' ", row=1)
            s.t.send("\x1b")
            s.t.wait_for(" 600 Pad on File ", row=1)
            s.t.send("\x1b")
            s.t.wait_for("Bulk Save", row=24)
            self.assertEqual(s.quit(), 0)
        self.assert_clean()


class HundredThousand(Folder):
    """100,000 patches: the list opens at once with every patch counted, its
    windows follow the page keys, and the search reaches the last patch."""

    def setUp(self):
        super().setUp()
        groups = [("Inst%d" % k, 25000) for k in range(4)]
        self.tones = build_library(self.folder, groups)

    def test_the_whole_library_is_in_the_list(self):
        with Session(self.folder) as s:
            s.wait_panel()
            w = ListWindow(s)
            s.t.send("l")
            s.t.wait_for(" 100000 Patches on File ", row=1)
            w.wait_highlighted(1, "Inst0 1")
            # Across two window edges and back.
            s.t.send_key("pgdn", 30)
            w.wait_highlighted(601, "Inst0 601")
            w.assert_rows_run_on()
            s.t.send_key("pgup", 15)
            w.wait_highlighted(301, "Inst0 301")
            # The last patch, by its description.
            s.t.send("/")
            s.type("inst3 25000")
            s.t.wait_for(" 1 of 100000 Patches match 'inst3 25000' ", row=1, timeout=60)
            w.wait_highlighted(1, "Inst3 25000")
            s.juno.wait_for_bytes(patch_dump(self.tones[-1]))
            s.t.send("\x1b")
            s.t.wait_for(" 100000 Patches on File ", row=1, timeout=60)
            s.t.send("\x1b")
            s.t.wait_for("Bulk Save", row=24)
            self.assertEqual(s.quit(), 0)


class Nearness(Folder):
    """K and the message of a dump near a patch on file."""

    SLOW_PAD = [20, 40, 0, 30, 0, 70, 10, 30, 0, 60, 90, 60, 70, 100, 80, 20, 0x12, 0x10]
    FANFARE = [0, 0, 0, 0, 0, 40, 0, 100, 0, 0, 90, 20, 60, 80, 30, 0, 0x32, 0x10]

    def setUp(self):
        super().setUp()
        catalogue = os.path.join(self.folder, "set.json")
        with open(catalogue, "w") as f:
            json.dump({"patches": [
                {"instrument": "Strings", "description": "Slow pad",
                 "tone": bytes(self.SLOW_PAD).hex()},
                {"instrument": "Brass", "description": "Fanfare", "tone": bytes(self.FANFARE).hex()},
            ]}, f)
        out = subprocess.run([POLYKEEP, "--library", self.folder, "import", catalogue],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)

    def test_a_dump_near_a_patch_on_file_says_so_and_k_lists_the_nearest(self):
        near = list(self.SLOW_PAD)
        near[1] += 16  # the LFO delay: two steps
        far = [127 - v for v in self.SLOW_PAD[:16]] + [0x14, 0x07]
        with Session(self.folder) as s:
            s.wait_panel()
            s.wait_message("Connected to unix:" + os.path.join(self.folder, "juno.sock"))
            s.dump_in(near)
            s.wait_tone(near)
            s.wait_message("Like Strings: Slow pad, 2 steps away")
            # Nothing near: the message of the tone before is gone with it.
            s.dump_in(far)
            s.wait_tone(far)
            s.wait_message("")
            s.dump_in(near)
            s.wait_message("Like Strings: Slow pad, 2 steps away")
            # A patch on file: it is no stranger, nothing is said.
            s.dump_in(self.FANFARE)
            s.wait_tone(self.FANFARE)
            s.wait_message("")
            s.t.wait_until(lambda: s.field(21) == "Brass", 10, "Brass on the panel")
            # K: the nearest patches, the tone itself left out.
            s.dump_in(near)
            s.wait_message("Like Strings: Slow pad, 2 steps away")
            s.juno.clear()
            s.t.send("k")
            s.t.wait_for(" Nearest to the tone on the panel ", row=1)
            w = ListWindow(s)
            w.wait_highlighted(1, "Slow pad")
            s.juno.wait_for_bytes(patch_dump(self.SLOW_PAD))
            self.assertEqual(w.description(3), "Fanfare")
            s.t.send_key("down")
            w.wait_highlighted(2, "Fanfare")
            s.juno.wait_for_bytes(patch_dump(self.FANFARE))
            s.t.send_key("up")
            w.wait_highlighted(1, "Slow pad")
            s.t.send("\r")
            s.t.wait_for("Bulk Save", row=24)
            s.t.wait_until(lambda: s.field(22) == "Slow pad", 10, "the chosen patch on the panel")
            self.assertEqual(s.quit(), 0)
        self.assert_clean()


def run(folder, *args, env=None):
    full_env = dict(os.environ)
    full_env.pop("POLYKEEP_LIBRARY", None)
    full_env.update(env or {})
    return subprocess.run([POLYKEEP, *args], cwd=folder, capture_output=True, text=True,
                          env=full_env, timeout=60)


def moved(tone, byte, by):
    t = list(tone)
    t[byte] += by
    return t


SLOW_PAD = [20, 40, 0, 30, 0, 70, 10, 30, 0, 60, 90, 60, 70, 100, 80, 20, 0x12, 0x10]
FANFARE = [0, 0, 0, 0, 0, 40, 0, 100, 0, 0, 90, 20, 60, 80, 30, 0, 0x32, 0x10]
DEEP_BASS = [0, 0, 0, 0, 0, 20, 30, 60, 0, 0, 100, 0, 50, 20, 10, 110, 0x31, 0x18]


class FindingCommands(Folder):
    """polykeep similar, duplicates and categorise, and what import says of
    near-duplicates, on a small library of known distances."""

    PATCHES = [
        ("Strings", "Slow pad", SLOW_PAD),
        ("Strings", "Slow pad again", moved(SLOW_PAD, 1, 8)),       # 1 step from it
        ("Strings", "Slow pad brighter", moved(SLOW_PAD, 5, 8)),    # 3 steps from it
        ("Brass", "Fanfare", FANFARE),
        ("Brass", "Fanfare soft", moved(FANFARE, 10, -16)),         # 2 steps
        ("Bass", "Deep", DEEP_BASS),
        ("Imported", "A11 bank.syx", moved(SLOW_PAD, 13, 12)),      # 3 steps from Slow pad
        ("Bulk save", "A12 10:00 25/12/26", moved(FANFARE, 14, 9)),  # 2 steps from Fanfare
    ]

    def setUp(self):
        super().setUp()
        self.lib = os.path.join(self.folder, "lib")
        os.makedirs(self.lib)
        catalogue = os.path.join(self.folder, "set.json")
        with open(catalogue, "w") as f:
            json.dump({"patches": [{"instrument": i, "description": d, "tone": bytes(t).hex()}
                                   for i, d, t in self.PATCHES]}, f)
        out = run(self.folder, "--library", "lib", "import", "set.json")
        self.assertEqual(out.returncode, 0, out.stderr)

    def command(self, *args):
        return run(self.folder, "--library", "lib", *args)

    def test_similar_by_hex_by_file_and_by_search(self):
        out = self.command("similar", bytes(SLOW_PAD).hex(), "-n", "3")
        self.assertEqual(out.returncode, 0, out.stderr)
        # Nearest first; equal distances in the library's order.
        self.assertEqual(out.stdout.splitlines(), [
            "nearest to the tone " + bytes(SLOW_PAD).hex().upper() + ":",
            "   1  Strings    Slow pad again",
            "   3  Imported   A11 bank.syx",
            "   3  Strings    Slow pad brighter",
        ])
        out = self.command("similar", "--search", "FANFARE SOFT", "-n", "2", "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        near = json.loads(out.stdout)
        self.assertEqual([(n["distance"], n["description"]) for n in near],
                         [(2, "Fanfare"), (4, "A12 10:00 25/12/26")])
        self.assertEqual(near[0]["tone"], bytes(FANFARE).hex().upper())
        bank = os.path.join(self.folder, "two.syx")
        with open(bank, "wb") as f:
            f.write(patch_dump(FANFARE) + patch_dump(moved(DEEP_BASS, 0, 1)))
        out = self.command("similar", bank + ":2", "-n", "1")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.splitlines()[1:], ["   1  Bass       Deep"])
        self.assertIn("tone 2 of", out.stdout.splitlines()[0])
        for args, status in [(["similar"], 2), (["similar", "12zz"], 2), (["similar", bank + ":3"], 2),
                             (["similar", "--search", "organ"], 1), (["similar", bank, "-n", "0"], 2)]:
            out = self.command(*args)
            self.assertEqual(out.returncode, status, (args, out.stderr))
            self.assertEqual(out.stderr.count("\n"), 1, out.stderr)

    def test_duplicates_groups_the_near_copies(self):
        out = self.command("duplicates")
        self.assertEqual(out.returncode, 0, out.stderr)
        # Within 4 steps: the pads (and the imported one near them), the fanfares
        # (and the bulk-saved one); the bass alone.
        self.assertEqual(out.stdout, "\n".join([
            "3 patches alike:",
            "   0  Brass      Fanfare",
            "   2  Brass      Fanfare soft",
            "   2  Bulk save  A12 10:00 25/12/26",
            "",
            "4 patches alike:",
            "   0  Imported   A11 bank.syx",
            "   3  Strings    Slow pad",
            "   4  Strings    Slow pad again",
            "   6  Strings    Slow pad brighter",
            "",
            "2 groups of near-duplicates (within 4 steps), 7 patches in them",
            ""]))
        out = self.command("duplicates", "--within", "1", "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        found = json.loads(out.stdout)
        self.assertEqual(found["within"], 1)
        self.assertEqual([[p["description"] for p in g] for g in found["groups"]],
                         [["Slow pad", "Slow pad again"]])
        self.assertEqual(self.command("duplicates", "--within", "0").stdout.splitlines()[-1],
                         "0 groups of near-duplicates (within 0 steps), 0 patches in them")
        out = self.command("duplicates", "--within", "9")
        self.assertEqual(out.returncode, 2)
        self.assertIn("--within is 0 to 8 steps", out.stderr)

    def test_import_says_how_many_it_stored_near_ones_on_file(self):
        bank = os.path.join(self.folder, "more.syx")
        with open(bank, "wb") as f:
            f.write(patch_dump(moved(DEEP_BASS, 2, 1)) + patch_dump(moved(FANFARE, 0, 4))
                    + patch_dump([127 - v for v in SLOW_PAD[:16]] + [0x04, 0x07]))
        out = self.command("import", bank)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.splitlines(), [
            "imported 3, already on file 0",
            "2 imported tones are near ones already on file: polykeep duplicates lists them"])
        with open(bank, "wb") as f:
            f.write(patch_dump([0] * 16 + [0x01, 0]))
        out = self.command("import", bank)
        self.assertEqual(out.stdout.splitlines(), ["imported 1, already on file 0"])

    def test_categorise_suggests_and_applies(self):
        out = self.command("categorise")
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.splitlines()
        self.assertEqual(len(lines), 3, out.stdout)
        self.assertTrue(lines[0].startswith("Brass      <- Bulk save  A12 10:00 25/12/26  ("), lines[0])
        self.assertTrue(lines[1].startswith("Strings    <- Imported   A11 bank.syx  ("), lines[1])
        self.assertEqual(lines[2], "2 suggestions; polykeep categorise --apply files the patches under them")
        out = self.command("categorise", "--json")
        suggested = json.loads(out.stdout)
        self.assertEqual([(s["description"], s["suggested"], s["nearest"]) for s in suggested],
                         [("A12 10:00 25/12/26", "Brass", 2), ("A11 bank.syx", "Strings", 3)])
        for s in suggested:
            self.assertGreater(s["confidence"], 0.5)
            self.assertLessEqual(s["confidence"], 1)
        out = self.command("categorise", "--apply")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.splitlines()[-1], "categorised 2 patches")
        listed = json.loads(self.command("list", "--json").stdout)
        self.assertEqual(sorted((p["instrument"], p["description"]) for p in listed
                                if p["description"] in ("A11 bank.syx", "A12 10:00 25/12/26")),
                         [("Brass", "A12 10:00 25/12/26"), ("Strings", "A11 bank.syx")])
        out = self.command("categorise")
        self.assertEqual((out.stdout, out.stderr), ("", "every patch has an instrument\n"))
        self.assertEqual(subprocess.run([os.environ["ISAMCHECK"], os.path.join(self.lib, "DadoZado")],
                                        capture_output=True).returncode, 0)


if __name__ == "__main__":
    unittest.main()
