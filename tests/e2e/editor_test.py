"""End-to-end tests of the tone editor (M), the A/B compare (X) and
polykeep diff: the real program in a pseudo-terminal with an instrument on a
Unix socket.

    POLYKEEP=build/polykeep VIRTUAL_JUNO=build/virtual-juno /usr/bin/python3 editor_test.py [Class]
"""

import json
import os
import re
import select
import statistics
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instrument import VirtualJuno, patch_dump  # noqa: E402
from polykeep_test import POLYKEEP, VIRTUAL_JUNO, Folder, Session, stored_patches  # noqa: E402
from terminal import Terminal  # noqa: E402

# The bits of the switch bytes, written out here as the instrument's
# manual gives them, not taken from the program.
CHORUS_OFF, CHORUS_I = 0x20, 0x40
HPF_SHIFT = 3  # bits 3-4 of byte 17 count the filter's position down from 3


def parameter_messages(data):
    """(parameter, value) of every 0x32 message in the bytes, in order."""
    return [(data[i + 4], data[i + 5]) for i in range(len(data) - 6)
            if data[i:i + 3] == b"\xF0\x41\x32" and data[i + 6] == 0xF7]


class WithTheVirtualJuno(Folder):
    def start(self):
        sock = os.path.join(self.folder, "vj.sock")
        self.juno = VirtualJuno(VIRTUAL_JUNO, sock)
        self.t = Terminal([POLYKEEP], cwd=self.folder, env={"POLYKEEP_MIDI": "unix:" + sock, "ISAMBUFS": "8"})
        self.t.wait_for("Polykeep", timeout=20)
        self.t.send(" ")
        self.t.wait_for("Connected to unix:" + sock, row=23, timeout=20)

    def stop(self):
        self.t.close()
        self.juno.stop()

    def instrument_tone(self):
        self.juno.say("tone")
        line = self.juno.wait_log(r"tone( [0-9A-F]{2}){18}$")
        return bytes.fromhex("".join(line.split()[2:]))

    def message(self):
        return self.t.row_text(23).strip()

    def test_three_edited_controls_reach_the_instrument_byte_for_byte(self):
        self.start()
        try:
            self.juno.say("select A23")
            self.t.wait_for("Patch: A23", row=2)
            start = self.instrument_tone()
            self.t.send("m")
            self.t.wait_until(lambda: self.message().startswith("LFO RAT: "), 10)
            # LFO rate typed in hexadecimal; the chorus (Left wraps to the
            # last control) stepped twice; the high-pass filter to the end of
            # its range it is not at.
            at_top = (start[17] >> HPF_SHIFT) & 3 == 0
            self.t.send("1c")
            self.t.wait_until(lambda: self.message() == "LFO RAT: 1C", 10)
            self.t.send_key("left")
            self.t.send("  ")
            self.t.send_key("left", 13)
            self.t.wait_until(lambda: self.message().startswith("HPF: "), 10)
            self.t.send_key("home" if at_top else "end")
            self.t.wait_until(lambda: self.message() == ("HPF: 00" if at_top else "HPF: 03"), 10)
            self.t.send("\x1b")
            self.t.wait_for("Find Instrument", row=24)
            self.t.wait_for("(Modified)", row=2)

            want = bytearray(start)
            want[0] = 0x1C
            # Off (bit 5, whatever bit 6 holds), I (bit 6), II (neither); two
            # steps on from where the tone stood.
            setting = 0 if start[16] & CHORUS_OFF else 1 if start[16] & CHORUS_I else 2
            want[16] = (start[16] & ~(CHORUS_OFF | CHORUS_I)) | [CHORUS_OFF, CHORUS_I, 0][(setting + 2) % 3]
            want[17] = (start[17] & 0x07) | ((3 << HPF_SHIFT) if at_top else 0)
            # The last change on the wire, then the instrument's tone.
            self.juno.wait_log(r"param ch=1 param=17 value=%d \(control moved\)" % want[17])
            self.assertEqual(self.instrument_tone().hex(), bytes(want).hex())

            # The edited tone is the current one: named and saved as a new patch.
            self.t.send("i")
            self.t.send("Lead\r")
            self.t.send("s")
            self.t.wait_for("Saved Patch", row=23)
            self.t.send("q")
            self.assertEqual(self.t.wait_exit(20), 0)
        finally:
            self.stop()
        self.assertIn((bytes(want).hex(), "", "Lead"), stored_patches(self.folder))

    def test_revert_puts_the_start_back_as_a_dump_and_undo_takes_it_back(self):
        self.start()
        try:
            self.juno.say("select B11")
            self.t.wait_for("Patch: B11", row=2)
            start = self.instrument_tone()
            self.t.send("m")
            self.t.wait_until(lambda: self.message().startswith("LFO RAT: "), 10)
            self.t.send_key("pgup")
            self.t.send_key("right", 2)
            self.t.wait_until(lambda: self.message().startswith("DCO RANGE: "), 10)
            self.t.send_key("down" if start[16] & 0x04 else "up")  # the range moves
            self.t.send("r")
            self.juno.wait_log(r"dump type=30 .*\(tone replaced\)")
            self.assertEqual(self.instrument_tone(), start)
            self.t.send("u")  # the revert taken back: the edit is on the instrument again
            self.juno.wait_log(r"param ch=1 param=16 .*\(control moved\)")
            self.assertNotEqual(self.instrument_tone(), start)
            self.t.send("u")
            self.t.send("u")
            self.juno.wait_log(r"param ch=1 param=0 value=%d \(control moved\)" % start[0])
            self.t.send("\x1b")
            self.t.wait_for("Find Instrument", row=24)
            self.assertEqual(self.instrument_tone(), start)
            self.assertNotIn("(Modified)", self.t.row_text(2))
            self.t.send("q")
            self.assertEqual(self.t.wait_exit(20), 0)
        finally:
            self.stop()


class HeldKey(Folder):
    """A key held down: repeats far faster than the wire takes messages."""

    def test_a_flood_of_keys_leaves_no_backlog(self):
        with Session(self.folder) as s:
            s.wait_panel()
            s.t.send("m")
            s.t.wait_until(lambda: s.message().startswith("LFO RAT: "), 10)
            s.t.send_key("left")  # the chorus
            s.t.wait_until(lambda: s.message().startswith("CHORUS: "), 10)
            s.juno.clear()
            # Space four times a millisecond for two seconds (more than the
            # wire could carry even on a slow machine), the terminal's output
            # read meanwhile (and shown afterwards) so that drawing never waits.
            shown = bytearray()
            keys = 0
            began = time.monotonic()
            while time.monotonic() - began < 2.0:
                s.t.send("    ")
                keys += 4
                while select.select([s.t.master], [], [], 0)[0]:
                    shown += os.read(s.t.master, 65536)
                time.sleep(0.001)
            last_key = time.monotonic()
            s.t.output += shown
            s.t.stream.feed(bytes(shown))
            final = [CHORUS_OFF, CHORUS_I, 0][keys % 3]
            want = (0x12 | final)  # the neutral start tone: 8', saw
            s.t.wait_until(lambda: s.message() == "CHORUS: " + ["OFF", "I", "II"][keys % 3], 10)

            # The last value arrives (the hang guard is generous), and then
            # nothing more: no queue of older values behind it.
            deadline = time.monotonic() + 10
            while True:
                got = parameter_messages(s.juno.bytes_received())
                if got and got[-1] == (16, want):
                    break
                self.assertLess(time.monotonic(), deadline, "the last value never arrived: %r" % got[-5:])
                time.sleep(0.005)
            timed = s.juno.timed_bytes()
            arrived = timed[-1][0]
            time.sleep(0.3)
            after = parameter_messages(s.juno.bytes_received())
            self.assertEqual(after, got, "messages kept coming after the last value")
            self.assertLess(len(got), keys, "every repeat became a message")
            # What comes after the last key is what was on its way then:
            # the interface's buffer (32 bytes, under five messages) and the
            # newest value. A queue of every repeat would be hundreds.
            late = parameter_messages(bytes(b for t, b in timed if t > last_key))
            self.assertLessEqual(len(late), 8, "a backlog of %d messages after the last key" % len(late))
            self.assertTrue(all(p == 16 and v & 0x80 == 0 and v & 0x07 == 0x02 for p, v in got))
            sys.stderr.write("\n  flood: %d keys in 2 s, %d messages (%.0f a second), last value %.1f ms "
                             "after the last key\n" % (keys, len(got), len(got) / 2.0,
                                                      1000 * (arrived - last_key)))
            s.t.send("\x1b")
            s.t.wait_for("Find Instrument", row=24)
            self.assertEqual(s.quit(), 0)


class SysExGap(Folder):
    def dump_starts(self, juno):
        timed = juno.timed_bytes()
        data = bytes(b for _, b in timed)
        return [timed[i][0] for i in range(len(data) - 2) if data[i:i + 3] == b"\xF0\x41\x30"]

    def test_the_setting_pauses_between_messages_and_a_bad_one_is_refused(self):
        with Session(self.folder, env={"POLYKEEP_SYSEX_GAP_MS": "400"}) as s:
            s.wait_panel()
            s.t.send("jj")  # two random tones, one right after the other
            deadline = time.monotonic() + 10
            while len(self.dump_starts(s.juno)) < 2:
                self.assertLess(time.monotonic(), deadline, "the second dump never came")
                time.sleep(0.01)
            first, second = self.dump_starts(s.juno)[:2]
            # The pause is a lower bound the program keeps by sleeping; the
            # slack is for the first dump reaching the test late.
            self.assertGreaterEqual(second - first, 0.3)
            self.assertEqual(s.quit(), 0)
        for bad in ["x", "-1", "1001", "5ms"]:
            with self.subTest(bad=bad), Session(self.folder, env={"POLYKEEP_SYSEX_GAP_MS": bad}) as s:
                self.assertEqual(s.t.wait_exit(20), 1)
                self.assertIn(b"POLYKEEP_SYSEX_GAP_MS: '" + bad.encode() + b"'", s.t.output)


class Compare(Folder):
    def test_x_switches_to_the_marked_tone_and_back(self):
        a = [0x10] * 16 + [0x02, 0x10]
        b = [0x10] * 16 + [0x02, 0x10]
        b[5] = 0x30  # VCF FRQ
        b[16] = 0x01 | CHORUS_OFF  # 16', chorus off
        with Session(self.folder) as s:
            s.wait_panel()
            # Two patches on file: B from the list, A on the panel.
            for tone, name in ((b, "Bright"), (a, "Dark")):
                s.dump_in(tone, patch=1)
                s.t.send("i")
                s.type("Pad\r")
                s.t.send("d")
                s.type(name + "\r")
                s.t.send("s")
                s.wait_message("Saved Patch")
            self.assertEqual(s.t.row_text(3).strip(), "")  # no B: the panel as it always was
            s.t.send("l")
            s.t.wait_for("B to mark it as B", row=25)
            s.t.wait_for("Bright", row=2)
            s.t.send("b")
            s.t.wait_for("B: Bright", row=24)
            s.t.send("\x1b")
            s.t.wait_for("Find Instrument", row=24)
            s.t.wait_for("Sounding A: Dark", row=3)
            self.assertEqual(s.t.text(18, 35, 3), "+20")  # B's filter is 0x20 higher
            self.assertNotEqual(s.t.pc_colours(10, 10)[1], 0)  # the range read-out differs
            s.juno.clear()
            s.t.send("x")
            s.t.wait_for("Sounding B: Bright", row=3)
            s.juno.wait_for_bytes(patch_dump(b, patch=0))
            self.assertEqual(s.t.text(18, 35, 3), "-20")
            self.assertEqual(s.field(22), "Bright")
            s.t.send("x")
            s.t.wait_for("Sounding A: Dark", row=3)
            s.juno.wait_for_bytes(patch_dump(a, patch=0))
            self.assertEqual(s.quit(), 0)


class Diff(Folder):
    def run_diff(self, *args):
        return subprocess.run([POLYKEEP, "diff", *args], cwd=self.folder, capture_output=True, text=True,
                              timeout=60)

    def test_diff_names_the_differing_controls_from_hex_syx_and_search(self):
        a = [0x40] * 16 + [0x02, 0x10]
        b = list(a)
        b[5] = 0x7F
        b[16] = 0x01 | CHORUS_I
        b[17] = 0x10 | 0x04
        with open(os.path.join(self.folder, "bank.syx"), "wb") as f:
            f.write(patch_dump(a, patch=0) + patch_dump(b, patch=1))
        out = self.run_diff(bytes(a).hex(), "bank.syx:2")
        self.assertEqual(out.returncode, 0, out.stderr)
        rows = [line.split() for line in out.stdout.splitlines()[1:]]
        self.assertEqual(rows, [["DCO", "RANGE", "8'", "16'"], ["VCF", "FRQ", "40", "7F"],
                                ["VCA", "MODE", "ENV", "GATE"], ["CHORUS", "II", "I"]])
        out = self.run_diff("bank.syx:1", bytes(b).hex(), "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        got = json.loads(out.stdout)
        self.assertFalse(got["same"])
        self.assertEqual([(d["control"], d["parameter"], d["a"], d["b"]) for d in got["differences"]],
                         [("DCO RANGE", 16, "8'", "16'"), ("VCF FRQ", 5, "40", "7F"),
                          ("VCA MODE", 17, "ENV", "GATE"), ("CHORUS", 16, "II", "I")])
        self.assertEqual(self.run_diff(bytes(a).hex(), "bank.syx:1").stdout, "the two tones are the same\n")

        subprocess.run([POLYKEEP, "import", "bank.syx", "--description", "Tone %n"], cwd=self.folder,
                       capture_output=True, timeout=60, check=True)
        out = self.run_diff("--search", "tone 2", "bank.syx:1", "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(json.loads(out.stdout)["a"], bytes(b).hex().upper())
        for args, status, text in [
                (("--search", "tone"), 1, "finds 2 patches"),
                ((bytes(a).hex(), "bank.syx"), 1, "holds 2 tones"),
                ((bytes(a).hex(), "bank.syx:3"), 1, "holds 2 tones, not 3"),
                (("12", bytes(a).hex()), 1, "neither 36 hexadecimal digits"),
                ((bytes(a).hex(),), 2, "two tones"),
                (("80" * 18, bytes(a).hex()), 1, "no tone")]:
            with self.subTest(args=args):
                out = self.run_diff(*args)
                self.assertEqual(out.returncode, status, out.stdout + out.stderr)
                self.assertIn(text, out.stderr)


if __name__ == "__main__":
    unittest.main()
