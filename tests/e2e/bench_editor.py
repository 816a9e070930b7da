"""Benchmark (not a test) of the tone editor.

    POLYKEEP=build/polykeep /usr/bin/python3 tests/e2e/bench_editor.py [--steps N]

Reports:
  - the bytes written to the terminal for one step of one slider in the
    editor (every value of DCO PWM up and down again), and for a parameter
    message from the instrument on a panel without a second tone;
  - the time from a key written to the terminal until its parameter message
    has arrived on the instrument's connection (median and worst of N steps);
  - the parameter messages sent per second while a key is held, at a
    terminal's usual repeat rate (30 a second) and flooded (one a millisecond).
"""

import argparse
import os
import select
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instrument import parameter_change  # noqa: E402
from polykeep_test import Session  # noqa: E402


def messages(data):
    return [i for i in range(len(data) - 6) if data[i:i + 3] == b"\xF0\x41\x32" and data[i + 6] == 0xF7]


def terminal_bytes(s, act, done):
    s.t.finish_frame(quiet=0.05)
    before = len(s.t.output)
    act()
    s.t.wait_until(done, 5)
    s.t.finish_frame(quiet=0.05)
    return len(s.t.output) - before


def held(s, interval, seconds=2.0):
    """Space held on a switch: the messages that leave per second."""
    s.juno.clear()
    began = time.monotonic()
    keys = 0
    shown = bytearray()
    while time.monotonic() - began < seconds:
        s.t.send(" ")
        keys += 1
        while select.select([s.t.master], [], [], 0)[0]:
            shown += os.read(s.t.master, 65536)
        time.sleep(interval)
    s.t.output += shown
    s.t.stream.feed(bytes(shown))
    time.sleep(0.3)
    return keys / seconds, len(messages(s.juno.bytes_received())) / seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=200)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="polykeep-bench-")
    try:
        with Session(folder) as s:
            s.wait_panel()
            sizes = []
            for v in range(1, 128):
                sizes.append(terminal_bytes(s, lambda: s.juno.send(parameter_change(3, v)),
                                            lambda: s.slider_value(3) == "%02X" % v))
            print("terminal bytes per 0x32 from the instrument (no B): median %d, %d-%d over %d values"
                  % (statistics.median(sizes), min(sizes), max(sizes), len(sizes)))

            s.t.send("m")
            s.t.wait_until(lambda: s.message().startswith("LFO RAT: "), 10)
            s.t.send_key("right", 4)
            s.t.wait_until(lambda: s.message().startswith("DCO PWM: "), 10)
            s.t.send_key("home")
            s.t.wait_until(lambda: s.message() == "DCO PWM: 00", 10)
            sizes = []
            for v in list(range(1, 128)) + list(range(126, -1, -1)):
                key = "up" if len(sizes) < 127 else "down"
                sizes.append(terminal_bytes(s, lambda: s.t.send_key(key),
                                            lambda: s.message() == "DCO PWM: %02X" % v))
            print("terminal bytes per editor step of one slider (B marks shown): median %d, %d-%d over %d steps"
                  % (statistics.median(sizes), min(sizes), max(sizes), len(sizes)))

            lat = []
            for n in range(args.steps):
                key = "up" if n % 2 == 0 else "down"
                count = len(messages(s.juno.bytes_received()))
                s.t.send_key(key)
                sent = time.monotonic()
                while len(messages(s.juno.bytes_received())) <= count:
                    if time.monotonic() - sent > 5:
                        raise SystemExit("no message for step %d" % n)
                    time.sleep(0.0002)
                arrived = s.juno.timed_bytes()[-1][0]
                lat.append(1000 * (arrived - sent))
                s.t.pump(0.01)
            lat.sort()
            print("key to message on the connection: median %.2f ms, p90 %.2f ms, worst %.2f ms over %d steps"
                  % (statistics.median(lat), lat[int(len(lat) * 0.9)], lat[-1], len(lat)))

            s.t.send_key("left", 5)  # the chorus: every Space changes it
            s.t.wait_until(lambda: s.message().startswith("CHORUS: "), 10)
            for interval, name in ((1 / 30, "repeat at 30 a second"), (0.001, "flooded")):
                keys, sent = held(s, interval)
                print("held key, %s: %.0f keys a second, %.0f messages a second" % (name, keys, sent))
            s.t.send("\x1b")
            # Escape and the next key within a moment are read as one Alt key,
            # so the quit waits until the editor has been left.
            s.t.wait_for("Find Instrument", row=24)
            s.quit()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
