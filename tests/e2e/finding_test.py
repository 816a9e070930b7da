"""End-to-end tests of finding patches in a long library: the list window
reaching every patch, the search as you type, the patches nearest a tone and
what the program says of a dump near a patch on file. The libraries are
built by polykeep import without the journal (ISAMSYNC=off), in a moment.

    POLYKEEP=build/polykeep ISAMCHECK=build/isamcheck /usr/bin/python3 finding_test.py [Class]
"""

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
        import json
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


if __name__ == "__main__":
    unittest.main()
