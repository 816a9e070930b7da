"""Benchmark (not a test) of the library commands at 10,000 and 100,000
patches, each printed against its goal.

    POLYKEEP=build-release/polykeep /usr/bin/python3 bench/bench_commands.py
        [--sizes 10000,100000] [--runs 3] [--results FILE]

For each size, and for one patch, it writes a bank of that many different
tones with a catalogue beside it (ten instruments, a description each:
what an export writes), then times, each as its own process, from its start
to its exit (elapsed seconds on the monotonic clock, the median of the runs,
and the process's maximum resident set from /usr/bin/time, the largest of
the runs):
  - `polykeep import` of the bank into an empty library (durable: the
    layer's default), the catalogue beside it read with it;
  - bench/import_sqlite.py, the same bank into SQLite in one transaction
    (WAL, synchronous FULL), the yardstick for import;
  - `polykeep list` (to /dev/null) and `polykeep export --format json -o
    out.syx --catalogue out.json` of the library the import made (both
    files named, so that export may replace them; removed before each run).
The same figures can be had by hand with /usr/bin/time -f "%e s %M KB" on
the same commands in the same folders (bank.syx and bank.json as below).
Then how each cost grows from the smaller size to the larger, per patch,
against "nothing worse than n log n": the one-patch figure is taken off
both sizes first, so that a start-up cost cannot hide a growth
(bench/figures.py). --results adds each verdict to FILE for the summary.
"""

import argparse
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import figures

HERE = os.path.dirname(os.path.abspath(__file__))
POLYKEEP = os.path.abspath(os.environ.get("POLYKEEP", os.path.join(HERE, "..", "build-release", "polykeep")))
INSTRUMENTS = ["Strings", "Brass", "Pad", "Bass", "Lead", "Organ", "Piano", "Synth", "FX", "Drum"]


def write_bank(folder, n):
    rnd = random.Random(n)
    seen = set()
    syx = bytearray()
    patches = []
    while len(patches) < n:
        tone = bytes(rnd.randrange(128) for _ in range(18))
        if tone in seen:
            continue
        seen.add(tone)
        i = len(patches)
        syx += bytes([0xF0, 0x41, 0x30, 0, i % 128]) + tone + bytes([0xF7])
        patches.append({"position": i, "instrument": INSTRUMENTS[i % 10], "description": "Tone %d" % i,
                        "tone": tone.hex().upper()})
    with open(os.path.join(folder, "bank.syx"), "wb") as f:
        f.write(syx)
    with open(os.path.join(folder, "bank.json"), "w") as f:
        json.dump({"patches": patches}, f)


def timed(argv, cwd):
    """(seconds, peak RSS in MiB) of one process, which must succeed: the
    time from before its start to its end on the monotonic clock (its
    /usr/bin/time's start included, about a millisecond), the memory as
    /usr/bin/time gives it (a child forked from this Python would count this
    process's own memory as its peak)."""
    with tempfile.NamedTemporaryFile("r") as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name] + argv, cwd=cwd,
                              stdout=subprocess.DEVNULL, stderr=err)
        took = time.monotonic() - start
        if done.returncode != 0:
            err.seek(0)
            sys.exit("bench_commands: %s failed (%d): %s" % (" ".join(argv), done.returncode, err.read().decode()))
        kb = out.read().split()[-1]
    return took, int(kb) / 1024.0


def measure(work, n, runs):
    """The commands' figures at n patches: {name: (median seconds, most MiB)}."""
    data = os.path.join(work, "data-%d" % n)
    os.makedirs(data)
    write_bank(data, n)
    bank = os.path.join(data, "bank.syx")
    found = {}

    def each_run(name, folder_for, argv_for, before=None):
        times, rss = [], []
        for r in range(runs):
            folder = folder_for(r)
            if before:
                before(folder)
            t, m = timed(argv_for(folder), folder)
            times.append(t)
            rss.append(m)
        found[name] = (statistics.median(times), max(rss))

    def fresh_folder(name):
        def folder_for(r):
            folder = os.path.join(work, "%s-%d-%d" % (name, n, r))
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            return folder
        return folder_for

    each_run("import", fresh_folder("import"), lambda f: [POLYKEEP, "import", bank])
    each_run("sqlite script", fresh_folder("sqlite"),
             lambda f: [sys.executable, os.path.join(HERE, "import_sqlite.py"), os.path.join(f, "s.db"), bank])
    lib = os.path.join(work, "import-%d-0" % n)
    each_run("list", lambda r: lib, lambda f: [POLYKEEP, "list"])

    # Every export writes new files, both named on its command line (export
    # replaces only what it is told to, and the earlier run's are removed
    # first, so that every run does the same work).
    def no_export(folder):
        for name in ("out.syx", "out.json"):
            if os.path.exists(os.path.join(folder, name)):
                os.unlink(os.path.join(folder, name))

    each_run("export", lambda r: lib,
             lambda f: [POLYKEEP, "export", "--format", "json", "-o", "out.syx", "--catalogue", "out.json"],
             before=no_export)
    return found


COMMANDS = ("import", "sqlite script", "list", "export")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--results", help="a file the verdicts are added to (bench/figures.py)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    work = tempfile.mkdtemp(prefix="polykeep-bench-commands-")
    try:
        # One patch: what each command costs whatever the size (its start,
        # creating the library), taken off before the growth is judged.
        fixed = measure(work, 1, args.runs)
        results = {n: measure(work, n, args.runs) for n in sizes}
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("library commands (each a process of its own; seconds as the median of %d runs, peak RSS the most)"
          % args.runs)
    print("%-14s" % "" + "".join(" | %-20s" % ("%d patch%s" % (n, "" if n == 1 else "es")) for n in [1] + sizes))
    for name in COMMANDS:
        print("%-14s" % name + "".join(" | %7.3f s %6.1f MiB" % r[name] for r in [fixed] + [results[n] for n in sizes]))

    big = sizes[-1]
    r = results[big]
    section = "library commands, %d patches" % big
    ratio = r["sqlite script"][0] / r["import"][0]
    goals = [
        ("import (durable) against the SQLite script", "%.2fx" % ratio, ">= 1x", ratio >= 1),
        ("list", "%.3f s" % r["list"][0], "<= 0.1 s", r["list"][0] <= 0.1),
    ] + [("export (JSON) peak RSS, %d patches" % n, "%.1f MiB" % results[n]["export"][1], "<= 32 MiB",
          results[n]["export"][1] <= 32) for n in sizes]
    print("\nagainst the goals (%d patches)" % big)
    for what, shown, goal, met in goals:
        print("  %-44s %-10s goal %-9s %s" % (what, shown, goal, "met" if met else "NOT MET"))
        figures.add_goal(args.results, section, what, shown, goal, met)

    if len(sizes) > 1:
        small = sizes[0]
        print("\ngrowth per patch from %d to %d patches, the one-patch cost taken off (1.00x: linear;"
              " n log n: %.2fx)" % (small, big, math.log(big) / math.log(small)))
        for name in COMMANDS:
            for kind, i, unit, resolution in (("time", 0, "s", 0.002), ("peak RSS", 1, "MiB", 1.0)):
                factor, bound, within = figures.growth(small, results[small][name][i], big, results[big][name][i],
                                                       fixed[name][i], resolution)
                print("  %-14s %-8s %5.2fx  %s" % (name, kind, factor,
                                                  "within n log n" if within else "WORSE than n log n"))
                if name != "sqlite script":
                    figures.add_goal(args.results, "growth from %d to %d patches, per patch" % (small, big),
                                     "%s, %s" % ("import, its catalogue beside it" if name == "import" else name, kind), "%.2fx" % factor, "<= %.2fx" % bound, within)


if __name__ == "__main__":
    main()
