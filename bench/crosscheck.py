"""Checks storage-bench's lookup and transaction figures against a
measurement of its own (not a test; run by ./dev bench):

    /usr/bin/python3 bench/crosscheck.py --storage-bench build-release/storage-bench \
        --isam-crosscheck build-release/isam-crosscheck [--size 100000] [--rounds 5]
        [--count 5000] [--results FILE]

Each round runs storage-bench (one repetition) for the three engines
concerned (ISAM auto, SQLite per statement, SQLite in one transaction) and
keeps its starting libraries, then measures the same phases on new copies
of the same files with code that shares nothing with storage-bench's:
  - the layer's side: isam-crosscheck (bench/isam_crosscheck.cpp);
  - SQLite's side: this script through Python's sqlite3 module, the file
    opened as storage-bench opens it (journal DELETE, synchronous OFF).
Both read the whole library once first (that gives the keys, and leaves
the caches as storage-bench leaves them before its phases), then time:
  lookup  single lookups of keys drawn at random from the records on file
          (SQLite: each its own statement and implicit transaction);
  insert  new records (a record on file with a new random tone): the
          layer's single calls, SQLite's in one transaction, COMMIT timed;
  delete  those records again, the same way.
Python's own cost per call (the same loop and bindings on a statement that
reads no table, SELECT ?1 or SELECT ?1, ?2, ?3) is measured beside the
SQLite phases and taken off, so that what is compared is SQLite's work.
Each round measures both, one after the other (which goes first
alternates), so that the shared machine's load falls on both; each figure is the median over the rounds,
and the two are compared round by round (figures.agreement says how).
--results adds the verdict to FILE for the summary (bench/figures.py).
"""

import argparse
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time

import figures

ENGINES = ("ISAM auto", "SQLite stmt", "SQLite txn")
# (what, storage-bench's engine, its phase, our side, our phase)
PHASES = [
    ("lookup, ISAM auto", "ISAM auto", "lookup", "isam", "lookup"),
    ("lookup, SQLite stmt", "SQLite stmt", "lookup", "sqlite", "lookup"),
    ("insert, ISAM auto", "ISAM auto", "insert", "isam", "insert"),
    ("insert, SQLite txn", "SQLite txn", "insert", "sqlite", "insert"),
    ("delete, ISAM auto", "ISAM auto", "delete", "isam", "delete"),
    ("delete, SQLite txn", "SQLite txn", "delete", "sqlite", "delete"),
]
# The goals' ratios the two measurements give: (what, numerator, denominator)
RATIOS = [
    ("lookup, auto / SQLite stmt", 0, 1),
    ("insert, auto / SQLite txn", 2, 3),
    ("delete, auto / SQLite txn", 4, 5),
]


def storage_bench_round(bench, size, count, folder):
    results = os.path.join(folder, "results.tsv")
    argv = [bench, "--sizes", str(size), "--reps", "1", "--ops", str(count), "--dir", folder, "--keep",
            "--results", results]
    for e in ENGINES:
        argv += ["--only", e]
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    rates = {}
    with open(results) as f:
        for line in f:
            cols = line.rstrip("\n").split("\t")
            if cols[0] == "rate":
                rates[(cols[2], cols[3])] = float(cols[4])
    return rates


def isam_round(tool, pair_dir, count, seed, work):
    copy = os.path.join(work, "pair")
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(pair_dir, copy)
    out = subprocess.run([tool, os.path.join(copy, "bench"), str(count), str(seed)], check=True,
                         capture_output=True, text=True).stdout.split()
    return {out[i]: float(out[i + 1]) for i in range(0, len(out), 2)}


def per_call(loop, calls):
    start = time.perf_counter()
    loop()
    return (time.perf_counter() - start) / calls


def sqlite_round(db_file, count, seed, work):
    copy = os.path.join(work, "copy.db")
    shutil.copyfile(db_file, copy)
    db = sqlite3.connect(copy, isolation_level=None)
    db.execute("PRAGMA journal_mode=DELETE")
    db.execute("PRAGMA synchronous=OFF")
    rows = db.execute("SELECT tone, descr, instrument FROM patches ORDER BY tone").fetchall()
    rnd = random.Random(seed)
    picks = [rows[rnd.randrange(len(rows))][0] for _ in range(count)]
    tones = set(r[0] for r in rows)
    fresh = []
    while len(fresh) < count:
        tone = bytes(rnd.randrange(128) for _ in range(len(rows[0][0])))
        if tone not in tones:
            tones.add(tone)
            _, descr, instrument = rows[rnd.randrange(len(rows))]
            fresh.append((tone, descr, instrument))

    def lookups(sql):
        for k in picks:
            db.execute(sql, (k,)).fetchone()

    def in_transaction(sql, args):
        db.execute("BEGIN")
        for a in args:
            db.execute(sql, a)
        db.execute("COMMIT")

    python_one = per_call(lambda: lookups("SELECT ?1"), count)
    lookup = per_call(lambda: lookups("SELECT tone, descr, instrument FROM patches WHERE tone = ?1"), count)
    python_three = per_call(lambda: in_transaction("SELECT ?1, ?2, ?3", fresh), count)
    insert = per_call(lambda: in_transaction("INSERT INTO patches VALUES (?1, ?2, ?3)", fresh), count)
    delete = per_call(lambda: in_transaction("DELETE FROM patches WHERE tone = ?1", [(f[0],) for f in fresh]),
                      count)
    db.close()
    return {"lookup": 1 / (lookup - python_one), "insert": 1 / (insert - python_three),
            "delete": 1 / (delete - python_one), "python": 1 / python_one}


def rate(r):
    return "%.2fM" % (r / 1e6) if r >= 1e6 else "%.0fk" % (r / 1e3) if r >= 1e4 else "%.1fk" % (r / 1e3)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--storage-bench", required=True)
    parser.add_argument("--isam-crosscheck", required=True)
    parser.add_argument("--size", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--count", type=int, default=5000)
    parser.add_argument("--results", help="a file the verdicts are added to (for bench/summary.py)")
    args = parser.parse_args()

    # Short: the layer takes pair names of up to 58 characters.
    work = tempfile.mkdtemp(prefix="pk-cc-", dir="/tmp")
    bench_runs, own_runs, python = [], [], []
    try:
        # The first round's starting libraries are the files every round's
        # own measurement copies (storage-bench builds the same ones from
        # the same seed each time). The rounds alternate which of the two
        # goes first, so that neither always meets what the other leaves
        # behind (dirty pages being written back, a warmer processor).
        files = os.path.join(work, "files")
        for r in range(args.rounds):
            folder = os.path.join(work, "r%d" % r)
            os.makedirs(folder)
            got = {}

            def bench():
                got["bench"] = storage_bench_round(args.storage_bench, args.size, args.count, folder)
                if not os.path.exists(files):
                    os.makedirs(files)
                    for name in ("start-pair-%d" % args.size, "start-sqlite-%d" % args.size):
                        os.rename(os.path.join(folder, name), os.path.join(files, name))

            def own():
                got["isam"] = isam_round(args.isam_crosscheck, os.path.join(files, "start-pair-%d" % args.size),
                                         args.count, r + 1, work)
                got["sqlite"] = sqlite_round(os.path.join(files, "start-sqlite-%d" % args.size, "bench.db"),
                                             args.count, r + 1, work)

            for step in ((bench, own) if r % 2 == 0 else (own, bench)):
                step()
            bench_runs.append([got["bench"][(engine, phase)] for _, engine, phase, _, _ in PHASES])
            python.append(got["sqlite"]["python"])
            own_runs.append([got[side][phase] for _, _, _, side, phase in PHASES])
            shutil.rmtree(folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("cross-check at %d records: %d rounds of %d calls; calls/s, medians over the rounds, and"
          % (args.size, args.rounds, args.count))
    print("each round's difference (cross-check / bench - 1): their median and range; a phase")
    print("disagrees when the median is over 10 % and every round's is on the same side")
    print("(Python's own cost per call, %.2f us, taken off SQLite's side)" % (1e6 / statistics.median(python)))
    print("%-30s %8s %11s %6s %13s  %s" % ("", "bench", "cross-check", "diff", "range", ""))
    verdicts = []

    def row(what, bench, own):
        mid, low, high, ok = figures.agreement(bench, own)
        verdicts.append((what, ok))
        b, o = [statistics.median(v) for v in (bench, own)]
        shown = [rate(x) if x > 100 else "%.2fx" % x for x in (b, o)]
        return "%-30s %8s %11s %+5.0f%% %5.0f%%..%+4.0f%%  %s" % (
            what, shown[0], shown[1], 100 * mid, 100 * low, 100 * high, "agrees" if ok else "DISAGREES")

    for i, (what, _, _, _, _) in enumerate(PHASES):
        print(row(what, [run[i] for run in bench_runs], [run[i] for run in own_runs]))
    for what, a, b in RATIOS:
        print(row(what, [run[a] / run[b] for run in bench_runs], [run[a] / run[b] for run in own_runs]))
    agreed = sum(ok for _, ok in verdicts)
    figures.add_goal(args.results, "cross-check, %d records" % args.size,
                     "storage-bench's lookups and transactions measured apart",
                     "%d of %d" % (agreed, len(verdicts)), "agree", agreed == len(verdicts))


if __name__ == "__main__":
    main()
