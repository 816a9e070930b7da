"""Benchmark (not a test) of the library commands at 10,000 and 100,000
patches, each printed against its goal.

    POLYKEEP=build-release/polykeep /usr/bin/python3 bench/bench_commands.py [--sizes 10000,100000] [--runs 3]

For each size it writes a bank of that many different tones with a
catalogue beside it (ten instruments, a description each: what an export
writes), then times, each as its own process, from its start to its exit
(elapsed seconds on the monotonic clock, the median of the runs, and the
process's maximum resident set from /usr/bin/time, the largest of the runs):
  - `polykeep import` of the bank into an empty library (durable: the
    layer's default);
  - bench/import_sqlite.py, the same bank into SQLite in one transaction
    (WAL, synchronous FULL), the yardstick for import;
  - `polykeep list` and `polykeep export` (JSON) of the library the import
    made.
The same figures can be had by hand with /usr/bin/time -f "%e s %M KB" on
the same commands in the same folders (bank.syx and bank.json as below). Then how each cost grows from the
smaller size to the larger, per patch.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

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
    data = os.path.join(work, "data-%d" % n)
    os.makedirs(data)
    write_bank(data, n)
    bank = os.path.join(data, "bank.syx")
    figures = {}

    def best_of(name, argv_for, fresh):
        times, rss = [], []
        for r in range(runs):
            folder = os.path.join(work, "%s-%d-%d" % (name, n, r))
            if fresh:
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
            t, m = timed(argv_for(folder), folder)
            times.append(t)
            rss.append(m)
        figures[name] = (statistics.median(times), max(rss))

    best_of("import", lambda f: [POLYKEEP, "import", bank], fresh=True)
    best_of("sqlite script", lambda f: [sys.executable, os.path.join(HERE, "import_sqlite.py"),
                                        os.path.join(f, "s.db"), bank], fresh=True)
    lib = os.path.join(work, "import-%d-0" % n)
    for name, args in (("list", ["list"]), ("export", ["export", "--format", "json", "-o", "out.syx"])):
        times, rss = [], []
        for _ in range(runs):
            t, m = timed([POLYKEEP] + args, lib)
            times.append(t)
            rss.append(m)
        figures[name] = (statistics.median(times), max(rss))
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    work = tempfile.mkdtemp(prefix="polykeep-bench-commands-")
    try:
        results = {n: measure(work, n, args.runs) for n in sizes}
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("library commands (each a process of its own; seconds as the median of %d runs, peak RSS the most)"
          % args.runs)
    print("%-14s" % "" + "".join(" | %-22s" % ("%d patches" % n) for n in sizes))
    for name in ("import", "sqlite script", "list", "export"):
        print("%-14s" % name + "".join(" | %7.3f s %8.1f MiB" % results[n][name] for n in sizes))

    big = sizes[-1]
    r = results[big]
    goals = [
        ("import %d / the SQLite script" % big, r["sqlite script"][0] / r["import"][0], ">= 1x",
         r["import"][0] <= r["sqlite script"][0], "%.2fx" % (r["sqlite script"][0] / r["import"][0])),
        ("list %d" % big, r["list"][0], "<= 0.1 s", r["list"][0] <= 0.1, "%.3f s" % r["list"][0]),
        ("export %d peak RSS" % big, r["export"][1], "<= 32 MiB", r["export"][1] <= 32,
         "%.1f MiB" % r["export"][1]),
    ]
    print("\nagainst the goals")
    for what, _, goal, met, shown in goals:
        print("  %-36s %-12s goal %-10s %s" % (what, shown, goal, "met" if met else "NOT MET"))

    if len(sizes) > 1:
        small = sizes[0]
        factor = big / small
        print("\ngrowth from %d to %d patches (%.0fx the patches): time and peak RSS" % (small, big, factor))
        for name in ("import", "sqlite script", "list", "export"):
            t = results[big][name][0] / results[small][name][0]
            m = results[big][name][1] / results[small][name][1]
            print("  %-14s time %5.1fx (%.2fx per patch)  RSS %5.1fx" % (name, t, t / factor, m))


if __name__ == "__main__":
    main()
