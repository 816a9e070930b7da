"""Benchmark (not a test) of the program's main path.

    POLYKEEP=build/polykeep /usr/bin/python3 tests/e2e/bench_main_path.py [--idle SECONDS] [--dumps N]
        [--changes N] [--results FILE]

Reports:
  - the time from the start to the panel, title skipped with a key, for a new
    library (less its fixed one-second notice) and for an existing one;
  - the time from the last byte of a patch dump (0x30) leaving the
    instrument's socket until the bytes that put the last of its sixteen
    slider values on the screen have reached the terminal (the time they
    were read from it, before they are parsed; every dump changes every
    slider): median, 90th and 99th percentile and worst of N dumps, with
    the goals;
  - the bytes written to the terminal for one slider change (a parameter
    message, 0x32; median and worst of N), with the goal, and for a whole
    patch dump; and
  - the processor time the program uses while nothing happens.
--results adds each verdict to FILE for ./dev bench's summary
(bench/figures.py).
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
from instrument import parameter_change, patch_dump  # noqa: E402
from polykeep_test import Session  # noqa: E402


def add_goal(path, section, what, figure, goal, met):
    """One verdict for the summary, in bench/figures.py's format (that
    module lives with the benchmarks; this script stays on its own)."""
    if path:
        with open(path, "a") as f:
            f.write("goal\t%s\t%s\t%s\t%s\t%s\n" % (section, what, figure, goal, "met" if met else "NOT MET"))


def until_shown(s, shown, quiet=0.02, limit=5.0):
    """Reads the program's output, each chunk with the time it was read,
    until it has been quiet for `quiet` seconds after shown() first holds;
    returns the time of the chunk after which shown() held (None if it
    never did). The chunks are parsed only after the reading, so that the
    terminal's own parsing never delays the time a chunk is seen."""
    t = s.t
    chunks = []
    found = None
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        ready, _, _ = select.select([t.master], [], [], quiet if found else 0.001)
        if not ready:
            if found:
                break
            # Nothing is coming: parse what came, to see whether it is all.
            for when, data in chunks:
                t.output += data
                t.stream.feed(data)
                if found is None and shown():
                    found = when
            chunks = []
            continue
        chunks.append((time.monotonic(), os.read(t.master, 65536)))
    for when, data in chunks:
        t.output += data
        t.stream.feed(data)
        if found is None and shown():
            found = when
    return found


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
    parser.add_argument("--changes", type=int, default=20)
    parser.add_argument("--results", help="a file the verdicts are added to")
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
            for n in range(args.dumps):
                value = n % 128
                data = [value] + [(n * 7 + i) % 128 for i in range(1, 16)] + [0x01, n % 32]
                want = ["%02X" % data[i] for i in range(16)]
                message = patch_dump(data, patch=n % 128)
                s.juno.send(message[:-1])
                s.juno.send(message[-1:], paced=False)
                sent = time.monotonic()
                arrived = until_shown(s, lambda: all(s.slider_value(i) == want[i] for i in range(16)))
                if arrived is None:
                    raise SystemExit("the panel never showed dump %d" % n)
                latencies.append(arrived - sent)
                time.sleep(0.02)
            latencies.sort()
            ms = [x * 1000 for x in latencies]
            median, p99 = statistics.median(ms), ms[min(len(ms) - 1, int(len(ms) * 0.99))]
            print("dump to panel: median %.2f ms, p90 %.2f ms, p99 %.2f ms, worst %.2f ms over %d dumps"
                  % (median, ms[int(len(ms) * 0.9)], p99, ms[-1], len(ms)))
            print("  against the goals: median %.2f ms (goal <= 0.5 ms: %s), p99 %.2f ms (goal <= 1 ms: %s)"
                  % (median, "met" if median <= 0.5 else "NOT MET", p99, "met" if p99 <= 1 else "NOT MET"))
            section = "the program"
            add_goal(args.results, section, "0x30 dump to all sliders on screen, median", "%.2f ms" % median,
                     "<= 0.5 ms", median <= 0.5)
            add_goal(args.results, section, "0x30 dump to all sliders on screen, p99", "%.2f ms" % p99,
                     "<= 1 ms", p99 <= 1)

            sizes = []
            for n in range(args.changes):
                value = (n * 13 + 5) % 128
                sizes.append(bytes_for(s, parameter_change(3, value),
                                       lambda: s.t.wait_until(lambda: s.slider_value(3) == "%02X" % value, 5)))
            data = [(n * 5 + 3) % 128 for n in range(16)] + [0x02, 0x05]
            dump = bytes_for(s, patch_dump(data, patch=9), lambda: s.wait_tone(data, 9))
            typical, worst = statistics.median(sizes), max(sizes)
            print("terminal bytes: %d per slider change (median of %d, %d-%d), %d for a whole dump"
                  % (typical, len(sizes), min(sizes), worst, dump))
            print("  against the goal: median %d, worst %d bytes per slider change (goal <= 64: %s, %s)"
                  % (typical, worst, "met" if typical <= 64 else "NOT MET", "met" if worst <= 64 else "NOT MET"))
            add_goal(args.results, section, "terminal bytes per 0x32 slider change, median", "%d" % typical,
                     "<= 64", typical <= 64)
            add_goal(args.results, section, "terminal bytes per 0x32 slider change, worst", "%d" % worst,
                     "<= 64", worst <= 64)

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
