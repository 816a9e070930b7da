"""End-to-end tests of the program's MIDI connection and its instrument: the
real polykeep in a pseudo-terminal, with the scripted instrument or the
virtual Juno-106 on a Unix socket.

    POLYKEEP=build/polykeep VIRTUAL_JUNO=build/virtual-juno /usr/bin/python3 connection_test.py [Class]
"""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instrument import patch_dump, tone  # noqa: E402
from polykeep_test import Folder, Session  # noqa: E402

NOTE_ON = b"\x90\x3c\x40"
NOTE_OFF = b"\x80\x3c\x40"


def close_terminal(s):
    """Closes the terminal window: the program's terminal hangs up."""
    for fd in (s.t.master, s.t.slave):
        os.close(fd)
    s.t.master = s.t.slave = -1
    return s.t.process.wait(20)


def break_patch_file(s, folder):
    """Makes the next save fail: a damaged index file ends the run."""
    s.dump_in(tone(1), patch=1)
    s.t.send("i")
    s.type("piano\r")
    s.t.wait_for("Piano", row=21)
    with open(os.path.join(folder, "DadoZado.idx"), "r+b") as f:
        f.write(b"\x00" * 64)
    s.t.send("s")
    status = s.t.wait_exit(20)
    assert b"Corrupted isam file" in s.t.output, s.t.output[-300:]
    return status


class ExitSilencesTheInstrument(Folder):
    """The audition note does not go on sounding after the program has gone."""

    EXITS = [
        ("q", 0, lambda s, f: s.quit("q")),
        ("escape", 0, lambda s, f: s.quit("\x1b")),
        ("ctrl-c", 1, lambda s, f: s.quit("\x03")),
        ("SIGTERM", 1, lambda s, f: (s.t.kill(signal.SIGTERM), s.t.wait_exit(20))[1]),
        ("SIGHUP", 1, lambda s, f: (s.t.kill(signal.SIGHUP), s.t.wait_exit(20))[1]),
        ("terminal closed", 1, lambda s, f: close_terminal(s)),
        ("fatal error", 1, break_patch_file),
    ]

    def test_every_exit_sends_the_note_off(self):
        for name, status, leave in self.EXITS:
            with self.subTest(exit=name), Session(self.folder) as s:
                s.wait_panel()
                s.t.send("a")
                at = s.juno.wait_for_bytes(NOTE_ON)
                self.assertEqual(leave(s, self.folder), status)
                s.juno.wait_for_bytes(NOTE_OFF, start=at)
            for name in os.listdir(self.folder):
                os.unlink(os.path.join(self.folder, name))

    def test_nothing_is_sent_when_no_note_sounds(self):
        with Session(self.folder) as s:
            s.wait_panel()
            s.t.send("a")
            s.t.send("a")
            at = s.juno.wait_for_bytes(NOTE_OFF)
            s.t.send("n")  # moves the note; nothing sounds, so nothing is sent
            s.t.wait_for("C#3", row=2)
            self.assertEqual(s.quit(), 0)
            time.sleep(0.5)
            self.assertEqual(s.juno.bytes_received()[at:], b"")


if __name__ == "__main__":
    unittest.main()
