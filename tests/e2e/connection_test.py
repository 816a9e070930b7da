"""End-to-end tests of the program's MIDI connection and its instrument: the
real polykeep in a pseudo-terminal, with the scripted instrument or the
virtual Juno-106 on a Unix socket.

    POLYKEEP=build/polykeep VIRTUAL_JUNO=build/virtual-juno /usr/bin/python3 connection_test.py [Class]
"""

import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instrument import Instrument, VirtualJuno, tone  # noqa: E402
from polykeep_test import POLYKEEP, VIRTUAL_JUNO, Folder, Session  # noqa: E402
from terminal import Terminal  # noqa: E402

NOTE_ON = b"\x90\x3c\x40"
NOTE_OFF = b"\x80\x3c\x40"
NO_INSTRUMENT = "No instrument: set POLYKEEP_MIDI, see --help"
WIRE_BYTE = 0.00032  # seconds: one byte on a MIDI cable


def no_midi_services(folder):
    """Environment in which the automatic choice finds nothing: no JACK
    server by that name, and the virtual Juno-106's default socket in an
    empty folder."""
    return {"JACK_DEFAULT_SERVER": "polykeep-none-%d" % os.getpid(),
            "JACK_NO_START_SERVER": "1", "XDG_RUNTIME_DIR": folder}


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

    # A note of the sequence on channel 3, held far beyond any test (4000
    # timing overflows), then its note-off and the data end.
    PLAYED_ON = b"\x92\x45\x50"
    PLAYED_OFF = b"\x82\x45"
    HELD_NOTE = b"\x00" + PLAYED_ON + b"\xf8" * 4000 + b"\x00\x82\x45\x40\x00\xfc"

    def test_every_exit_during_playback_sends_the_played_notes_note_off(self):
        for name, status, leave in self.EXITS:
            if name in ("q", "escape", "fatal error"):
                continue  # keys stop playback first; those ways out need the panel's keys
            with self.subTest(exit=name):
                with open(os.path.join(self.folder, "DadoZado.seq"), "wb") as f:
                    f.write(self.HELD_NOTE)
                with Session(self.folder) as s:
                    s.wait_panel()
                    s.t.send("p")
                    at = s.juno.wait_for_bytes(self.PLAYED_ON)
                    self.assertEqual(leave(s, self.folder), status)
                    s.juno.wait_for_bytes(self.PLAYED_OFF, start=at)
            for name in os.listdir(self.folder):
                os.unlink(os.path.join(self.folder, name))

    def test_a_key_that_stops_playback_sends_the_played_notes_note_off(self):
        with open(os.path.join(self.folder, "DadoZado.seq"), "wb") as f:
            f.write(self.HELD_NOTE)
        with Session(self.folder) as s:
            s.wait_panel()
            s.t.send("p")
            at = s.juno.wait_for_bytes(self.PLAYED_ON)
            s.t.send(" ")
            s.wait_message("Sequence Stopped")
            s.juno.wait_for_bytes(self.PLAYED_OFF, start=at)
            self.assertEqual(s.quit(), 0)

    def test_nothing_is_sent_when_no_note_sounds(self):
        with Session(self.folder) as s:
            s.wait_panel()
            s.t.send("a")
            s.t.send("a")
            at = s.juno.wait_for_bytes(NOTE_OFF)
            s.t.send("n")  # moves the note; nothing sounds, so nothing is sent
            s.t.wait_for("C#3", row=2)
            self.assertEqual(s.quit(), 0)
            s.juno.wait_disconnected()  # all it sent has arrived
            self.assertEqual(s.juno.bytes_received()[at:], b"")


class ConnectionNotes(Folder):
    """The message line says what the interface is connected to."""

    def test_after_the_creation_notice_the_connection_is_named(self):
        with Session(self.folder) as s:
            s.t.wait_for("No existing patch file, creating DadoZado", row=23, timeout=20)
            s.wait_panel(skip_title=False)
            s.wait_message("Connected to unix:" + s.juno.path)
            s.t.send("q")
            self.assertEqual(s.t.wait_exit(20), 0)

    def test_nothing_connected_is_said(self):
        # Unset and found nothing: the hint says how to choose; nothing
        # chosen on purpose: it says so, not to set what is set.
        for setting, note in [("", NO_INSTRUMENT), ("none", "No instrument: POLYKEEP_MIDI=none")]:
            with self.subTest(setting=setting):
                env = no_midi_services(self.folder)
                env["POLYKEEP_MIDI"] = setting
                with Session(self.folder, env=env, instrument=False) as s:
                    s.wait_panel()
                    s.wait_message(note)
                    self.assertEqual(s.quit(), 0)

    def test_list_midi_says_what_the_automatic_choice_would_use(self):
        env = dict(os.environ, **no_midi_services(self.folder))
        env.pop("POLYKEEP_MIDI", None)

        def listing():
            out = subprocess.run([POLYKEEP, "--list-midi"], env=env, capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            return out.stdout

        self.assertRegex(listing(), r"(?m)^auto would use: none \(.*no virtual Juno-106 at %s"
                         % re.escape(os.path.join(self.folder, "polykeep-juno.sock")))
        juno = Instrument(os.path.join(self.folder, "polykeep-juno.sock"))
        try:
            self.assertIn("auto would use: unix:%s (virtual Juno-106)\n" % juno.path, listing())
        finally:
            juno.close()


class PortErrors(Folder):
    def test_no_midi_service_at_all_is_named(self):
        if os.path.exists("/dev/snd/seq"):
            self.skipTest("this machine has an ALSA sequencer")
        env = no_midi_services(self.folder)
        env["POLYKEEP_MIDI"] = "port:UM-ONE"
        t = Terminal([POLYKEEP], cwd=self.folder, env=env)
        try:
            self.assertEqual(t.wait_exit(20), 1)
            self.assertIn(b"polykeep: port:UM-ONE: no MIDI system available: ALSA sequencer not "
                          b"present (is snd-seq loaded?), JACK server not running", t.output)
        finally:
            t.close()
        self.assertFalse([f for f in os.listdir(self.folder) if f.startswith("DadoZado")])




class Reconnects(Folder):
    def test_the_virtual_juno_leaves_and_comes_back(self):
        sock = os.path.join(self.folder, "vj.sock")
        juno = VirtualJuno(VIRTUAL_JUNO, sock)
        t = Terminal([POLYKEEP], cwd=self.folder, env={"POLYKEEP_MIDI": "unix:" + sock})
        try:
            t.wait_for("Polykeep", timeout=20)
            t.send(" ")
            t.wait_for("Connected to unix:" + sock, row=23, timeout=20)
            juno.say("select A12")
            t.wait_for("Patch: A12", row=2)

            juno.stop()
            t.wait_for("MIDI connection lost: unix:" + sock, row=23)
            t.send("a")  # into nothing, as with a pulled cable
            t.send("a")
            time.sleep(0.5)  # a few tries find nobody
            juno = VirtualJuno(VIRTUAL_JUNO, sock)
            t.wait_for("MIDI connection back: unix:" + sock, row=23)
            juno.say("select B88")
            t.wait_for("Patch: B88", row=2)
            t.send("a")
            juno.wait_log(r"noteon ch=1 note=60")
            t.send("q")
            self.assertEqual(t.wait_exit(20), 0)
            juno.wait_log(r"noteoff ch=1 note=60")
        finally:
            t.close()
            juno.stop()


    def test_an_instrument_that_comes_after_the_start_is_found(self):
        # Nothing to find at the start; a virtual Juno-106 then starts on the
        # default socket and the automatic choice takes it up.
        env = dict(no_midi_services(self.folder))
        env["POLYKEEP_MIDI"] = ""
        sock = os.path.join(self.folder, "polykeep-juno.sock")
        t = Terminal([POLYKEEP], cwd=self.folder, env=env)
        juno = None
        try:
            t.wait_for("Polykeep", timeout=20)
            t.send(" ")
            t.wait_for(NO_INSTRUMENT, row=23, timeout=20)
            juno = VirtualJuno(VIRTUAL_JUNO, sock)
            t.wait_for("Connected to unix:" + sock, row=23)
            juno.say("select A35")
            t.wait_for("Patch: A35", row=2)
            juno.stop()
            t.wait_for("MIDI connection lost: unix:" + sock, row=23)
            juno = VirtualJuno(VIRTUAL_JUNO, sock)
            t.wait_for("MIDI connection back: unix:" + sock, row=23)
            t.send("q")
            self.assertEqual(t.wait_exit(20), 0)
        finally:
            t.close()
            if juno:
                juno.stop()


class LongForeignMessage(Folder):
    """Another instrument's bulk dump on the same MIDI chain, at wire speed."""

    SIZE = 40000

    def test_a_key_during_a_long_foreign_message_does_not_end_the_run(self):
        with Session(self.folder) as s:
            s.wait_panel()
            message = b"\xF0\x43" + bytes(i % 128 for i in range(self.SIZE)) + b"\xF7"

            def send_at_wire_speed():
                start = time.monotonic()
                for at in range(0, len(message), 32):
                    delay = start + at * WIRE_BYTE - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    s.juno.conn.sendall(message[at:at + 32])

            sender = threading.Thread(target=send_at_wire_speed)
            sender.start()
            time.sleep(0.5)
            # Thru on: the interface answers once the message has passed, about
            # 13 seconds later, long past the driver's five-second limit.
            s.t.send("t")
            sender.join()
            s.t.wait_for("On ", row=2, timeout=20)
            self.assertIsNone(s.t.exit_status(), s.t.output[-300:])
            s.dump_in(tone(5), patch=5)  # and the instrument is still heard
            self.assertEqual(s.quit(), 0)
        self.assertNotIn(b"stopped answering", s.t.output)


if __name__ == "__main__":
    unittest.main()
