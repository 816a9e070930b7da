"""Benchmark (not a test) of the program's main path.

    POLYKEEP=build/polykeep /usr/bin/python3 tests/e2e/bench_main_path.py [--idle SECONDS] [--dumps N]

Reports:
  - the time from the start to the panel, title skipped with a key, for a new
    library (less its fixed one-second notice) and for an existing one;
  - the time from the last byte of a patch dump leaving the instrument's
    socket until the panel's new values have been written to the terminal
    (median, 90th and 99th percentile and worst of N dumps), with the goals,
    timed when the bytes are read from the terminal; beside it the same
    until the test's terminal emulator has parsed them;
  - the bytes written to the terminal for one slider change (a parameter
    message) and for a whole patch dump; and
  - the processor time the program uses while nothing happens.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instrument import parameter_change, patch_dump  # noqa: E402
from polykeep_test import Session  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


# The notice "No existing patch file, creating ..." stays for 18 BIOS ticks
# (the pause ends on the first tick boundary after them: 18 to 19 ticks).
CREATING_NOTICE = 18.5 / 18.2065


def time_to_panel(folder):
    """Seconds from the start until the panel is up, the title skipped."""
    start = time.monotonic()
    s = Session(folder)
    try:
        s.wait_panel()
        took = time.monotonic() - start
        s.quit()
    finally:
        s.close()
    return took


def bytes_for(s, message, settle):
    """Bytes the program writes to its terminal after the instrument sends message."""
    s.t.finish_frame(quiet=0.1)
    before = len(s.t.output)
    s.juno.send(message)
    settle()
    s.t.finish_frame(quiet=0.15)
    return len(s.t.output) - before


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dumps", type=int, default=100)
    parser.add_argument("--idle", type=float, default=30.0)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="polykeep-bench-")
    try:
        first = [time_to_panel(folder)]
        os.unlink(os.path.join(folder, "DadoZado.dat"))
        os.unlink(os.path.join(folder, "DadoZado.idx"))
        first.append(time_to_panel(folder))
        again = sorted(time_to_panel(folder) for _ in range(3))
        print("start to panel: new library %.0f ms (less the %.0f ms notice; %s), existing library %.0f ms (median of 3)"
              % (1000 * (min(first) - CREATING_NOTICE), 1000 * CREATING_NOTICE,
                 " and ".join("%.0f" % (1000 * x) for x in first) + " ms in all", 1000 * again[1]))

        with Session(folder) as s:
            s.wait_panel()
            latencies = []
            parsed = []  # the same, until the test's terminal emulator has taken the bytes
            for n in range(args.dumps):
                value = n % 128
                data = [value] + [(n * 7 + i) % 128 for i in range(1, 16)] + [0x01, n % 32]
                message = patch_dump(data, patch=n % 128)
                s.juno.send(message[:-1])
                want = "%02X" % value
                s.juno.send(message[-1:], paced=False)
                sent = time.monotonic()
                while True:
                    s.t.pump(0.001)
                    if s.slider_value(0) == want and s.slider_value(15) == "%02X" % data[15]:
                        break
                    if time.monotonic() - sent > 5:
                        raise SystemExit("the panel never showed dump %d" % n)
                # The time the program's bytes were read from the terminal,
                # not after the emulator here has parsed them: that costs
                # this script some 0.4 ms a dump, none of it the program's.
                latencies.append(s.t.read_at - sent)
                parsed.append(time.monotonic() - sent)
                time.sleep(0.02)
            latencies.sort()
            parsed.sort()
            ms = [x * 1000 for x in latencies]
            median, p99 = statistics.median(ms), ms[min(len(ms) - 1, int(len(ms) * 0.99))]
            print("dump to panel: median %.2f ms, p90 %.2f ms, p99 %.2f ms, worst %.2f ms over %d dumps"
                  % (median, ms[int(len(ms) * 0.9)], p99, ms[-1], len(ms)))
            print("  against the goals: median %.2f ms (goal <= 0.5 ms: %s), p99 %.2f ms (goal <= 1 ms: %s)"
                  % (median, "met" if median <= 0.5 else "NOT MET", p99, "met" if p99 <= 1 else "NOT MET"))
            pms = [x * 1000 for x in parsed]
            print("  read and parsed by the test's terminal emulator: median %.2f ms, p99 %.2f ms"
                  % (statistics.median(pms), pms[min(len(pms) - 1, int(len(pms) * 0.99))]))

            sizes = []
            for n in range(10):
                value = (n * 13 + 5) % 128
                sizes.append(bytes_for(s, parameter_change(3, value),
                                       lambda: s.t.wait_until(lambda: s.slider_value(3) == "%02X" % value, 5)))
            data = [(n * 5 + 3) % 128 for n in range(16)] + [0x02, 0x05]
            dump = bytes_for(s, patch_dump(data, patch=9), lambda: s.wait_tone(data, 9))
            print("terminal bytes: %d per slider change (median of %d, %d-%d), %d for a whole dump"
                  % (statistics.median(sizes), len(sizes), min(sizes), max(sizes), dump))
            print("  against the goal: %d bytes per slider change (goal <= 64: %s)"
                  % (statistics.median(sizes), "met" if statistics.median(sizes) <= 64 else "NOT MET"))

            pid = s.t.process.pid
            time.sleep(1.0)
            before, start = cpu_seconds(pid), time.monotonic()
            time.sleep(args.idle)
            used, elapsed = cpu_seconds(pid) - before, time.monotonic() - start
            print("idle: %.3f s of processor time in %.1f s (%.2f%%)"
                  % (used, elapsed, 100.0 * used / elapsed))
            s.quit()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
