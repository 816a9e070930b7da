#!/usr/bin/python3
"""A reproducible mutation campaign against the library's files.

    tools/mutation-campaign.py [--polykeep PATH] [--isamcheck PATH]
                               [--mutants 400] [--seed 1] [--keep DIR]

Builds a small library (40 patches imported), and a second one with a
journal left pending (an import of 20 more, made while the library is
held open as by another program, killed by strace at a write after its
first calls). Then makes random mutants of their files (.idx,
.dat, .log, .sum): bit flips, truncations, zeroed pages, a file swapped for
another library's or for an older copy of its own, another library's
journal put beside it. Each mutant is looked at with `polykeep list`,
`polykeep export` and `isamcheck`, in a folder of its own, and classified:

  refused        the command failed with the message that names
                 `polykeep repair`
  read correctly the patches shown are the library's
  earlier state  (a damaged journal only) the patches of the library before
                 the killed import plus some of its calls, each as stored
  shown wrong    anything else: other patches or bytes shown as the
                 library's, or a failure that does not name the mend

isamcheck is "clean" or "found damage"; a clean verdict on a mutant whose
list or export was refused or shown wrong is counted against it.

Not part of the test suite: it takes about a minute and writes a report to
the standard output (exit 1 when anything was shown wrong).
"""
import argparse
import contextlib
import fcntl
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from instrument import patch_dump, tone  # noqa: E402

NAME = "DadoZado"
FILES = (".idx", ".dat", ".log", ".sum")
REPAIR = "polykeep repair"


def run(cmd, cwd, timeout=60):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, timeout=timeout)



# The layer's open locks lie from this offset of the index file: one byte
# per process that has the pair open, and an opener that wants the pair
# alone locks the whole range.
OPEN_LOCK_BASE = 0x40000000


@contextlib.contextmanager
def held_open(folder):
    """The library in folder as if another program had it open: an import
    then goes call by call through the journal instead of building a copy
    and swapping it in, so a kill leaves the journal pending."""
    with open(os.path.join(folder, NAME + ".idx"), "rb") as f:
        fcntl.lockf(f, fcntl.LOCK_SH, 1, OPEN_LOCK_BASE + 1, 0)
        try:
            yield
        finally:
            fcntl.lockf(f, fcntl.LOCK_UN, 1, OPEN_LOCK_BASE + 1, 0)


class Campaign:
    def __init__(self, args):
        self.polykeep = os.path.abspath(args.polykeep)
        self.isamcheck = os.path.abspath(args.isamcheck)
        self.rng = random.Random(args.seed)
        self.work = tempfile.mkdtemp(prefix="polykeep-campaign-")
        self.args = args

    def pk(self, folder, *args):
        env = dict(os.environ, POLYKEEP_LOCK_WAIT_MS="300")
        return subprocess.run([self.polykeep, "--library", folder, *args], cwd=folder, capture_output=True,
                              timeout=60, env=env)

    def folder(self, name):
        path = os.path.join(self.work, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def files(self, folder):
        out = {}
        for ext in FILES:
            p = os.path.join(folder, NAME + ext)
            if os.path.exists(p):
                with open(p, "rb") as f:
                    out[ext] = f.read()
        return out

    def put(self, folder, files):
        for ext, data in files.items():
            with open(os.path.join(folder, NAME + ext), "wb") as f:
                f.write(data)

    def seen(self, files):
        """What list and export show of an unmutated set of files."""
        f = self.folder("seen")
        self.put(f, files)
        listed = self.pk(f, "list")
        exported = self.pk(f, "export", "-o", "out.syx")
        assert listed.returncode == 0 and exported.returncode == 0, listed.stderr + exported.stderr
        with open(os.path.join(f, "out.syx"), "rb") as x:
            return set(listed.stdout.decode("utf-8", "replace").splitlines()), split_dumps(x.read())

    def build(self):
        """The libraries: a (clean), b (a journal pending), other (another
        library), and a's older copy."""
        a = self.folder("a")
        with open(os.path.join(a, "first.syx"), "wb") as f:
            f.write(b"".join(patch_dump(tone(i)) for i in range(30)))
        with open(os.path.join(a, "second.syx"), "wb") as f:
            f.write(b"".join(patch_dump(tone(100 + i)) for i in range(10)))
        assert self.pk(a, "import", "first.syx").returncode == 0
        self.older = self.files(a)
        assert self.pk(a, "import", "second.syx").returncode == 0
        self.a = self.files(a)
        self.a_seen = self.seen(self.a)

        other = self.folder("other")
        with open(os.path.join(other, "x.syx"), "wb") as f:
            f.write(b"".join(patch_dump(tone(500 + i)) for i in range(40)))
        assert self.pk(other, "import", "x.syx").returncode == 0
        self.other = self.files(other)

        # b: a, then an import of 20 more killed at a write after some of its
        # calls had logged their records: the journal is left pending.
        self.b = None
        if shutil.which("strace"):
            with open(os.path.join(a, "third.syx"), "wb") as f:
                f.write(b"".join(patch_dump(tone(200 + i)) for i in range(20)))
            for nth in (40, 30, 20):
                b = self.folder("b")
                self.put(b, self.a)
                shutil.copy(os.path.join(a, "third.syx"), b)
                with held_open(b):
                    run(["strace", "-f", "-o", "/dev/null", "-e", "trace=pwrite64",
                         "-e", "inject=pwrite64:signal=SIGKILL:when=%d" % nth,
                         self.polykeep, "--library", b, "import", "third.syx"], b)
                files = self.files(b)
                if ".log" in files:
                    self.b = files
                    break
            if self.b:
                self.b_seen = self.seen(self.b)
                # And another library's journal, pending too.
                o = self.folder("otherlog")
                self.put(o, self.other)
                shutil.copy(os.path.join(a, "third.syx"), o)
                with held_open(o):
                    run(["strace", "-f", "-o", "/dev/null", "-e", "trace=pwrite64",
                         "-e", "inject=pwrite64:signal=SIGKILL:when=30",
                         self.polykeep, "--library", o, "import", "third.syx"], o)
                self.other_log = self.files(o).get(".log")

    # ---- mutations ----

    def mutate(self, files):
        """A random mutation of one file; returns (description, new files, base is b)."""
        rng = self.rng
        kinds = ["bit flips", "truncation", "zeroed page", "swapped file"]
        if self.b and self.other_log:
            kinds.append("foreign journal")
        kind = rng.choice(kinds)
        out = dict(files)
        present = [e for e in FILES if e in out and out[e]]
        if kind == "foreign journal":
            out[".log"] = self.other_log
            return kind, out
        ext = rng.choice(present)
        data = bytearray(out[ext])
        if kind == "bit flips":
            # Often where the records and their text lie: the data file's
            # slots, the log's record bodies.
            for _ in range(rng.randint(1, 3)):
                at = rng.randrange(len(data))
                data[at] ^= 1 << rng.randrange(8)
        elif kind == "truncation":
            data = data[:rng.randrange(len(data))]
        elif kind == "zeroed page":
            page = 512 if rng.random() < 0.5 else 4096
            start = rng.randrange(0, max(1, len(data)), page) if len(data) > page else 0
            data[start:start + page] = bytes(len(data[start:start + page]))
        else:  # swapped file: another library's, or an older copy of its own
            source = self.other if rng.random() < 0.5 else self.older
            if ext not in source:
                source = self.other
            if ext in source:
                data = bytearray(source[ext])
            else:
                data = bytearray()
        out[ext] = bytes(data)
        return kind + " (" + ext + ")", out

    # ---- looking at a mutant ----

    def classify(self, mutant, base_b):
        f = self.folder("m")
        self.put(f, mutant)
        check = run([self.isamcheck, os.path.join(f, NAME)], f)
        listed = self.pk(f, "list")
        exported = self.pk(f, "export", "-o", "out.syx")
        want_rows, want_dumps = self.b_seen if base_b else self.a_seen
        verdicts = []
        for out, what in ((listed, "list"), (exported, "export")):
            err = out.stderr.decode("utf-8", "replace")
            if out.returncode != 0:
                verdicts.append("refused" if REPAIR in err else "shown wrong")
                continue
            if what == "list":
                rows = set(out.stdout.decode("utf-8", "replace").splitlines())
                got_ok = rows == want_rows
                earlier = base_b and rows <= want_rows and self.a_seen[0] <= rows
            else:
                with open(os.path.join(f, "out.syx"), "rb") as x:
                    dumps = split_dumps(x.read())
                got_ok = dumps == want_dumps
                earlier = base_b and dumps <= want_dumps and self.a_seen[1] <= dumps
            if got_ok:
                verdicts.append("read correctly")
            elif earlier:
                verdicts.append("earlier state")
            else:
                verdicts.append("shown wrong")
        return verdicts, check.returncode == 0, listed, exported

    def go(self):
        self.build()
        counts = {}
        per_kind = {}
        wrong = []
        check_clean_bad = 0
        check_found = 0
        n = self.args.mutants
        for i in range(n):
            base_b = bool(self.b) and self.rng.random() < 0.5
            what, mutant = self.mutate(self.b if base_b else self.a)
            verdicts, clean, listed, exported = self.classify(mutant, base_b)
            worst = "shown wrong" if "shown wrong" in verdicts else \
                "refused" if "refused" in verdicts else \
                "earlier state" if "earlier state" in verdicts else "read correctly"
            counts[worst] = counts.get(worst, 0) + 1
            k = what.split(" (")[0]
            per_kind.setdefault(k, {}).setdefault(worst, 0)
            per_kind[k][worst] += 1
            if clean and worst in ("refused", "shown wrong"):
                check_clean_bad += 1
            if not clean:
                check_found += 1
            if worst == "shown wrong":
                wrong.append((i, what, "b" if base_b else "a", verdicts,
                              (listed.stderr + exported.stderr).decode("utf-8", "replace").strip()[:200]))
                if self.args.keep:
                    d = os.path.join(self.args.keep, "mutant-%03d" % i)
                    os.makedirs(d, exist_ok=True)
                    self.put(d, mutant)
        print("mutation campaign: %d mutants (seed %d), base libraries: a (%d patches)%s"
              % (n, self.args.seed, len(self.a_seen[0]),
                 ", b (a journal pending: %d patches after it)" % len(self.b_seen[0]) if self.b else
                 ", no journal (strace missing, or no kill left one pending)"))
        for key in ("refused", "read correctly", "earlier state", "shown wrong"):
            print("  %-15s %4d" % (key, counts.get(key, 0)))
        print("  by kind:")
        for k, c in sorted(per_kind.items()):
            print("    %-16s %s" % (k, ", ".join("%s %d" % (v, c[v]) for v in sorted(c))))
        print("  isamcheck: found damage in %d; called clean %d mutants whose list or export was refused or wrong"
              % (check_found, check_clean_bad))
        for w in wrong[:20]:
            print("  shown wrong: #%d %s on %s: %s %s" % w)
        shutil.rmtree(self.work, ignore_errors=True)
        return 1 if wrong else 0


def split_dumps(data):
    """The set of 0xF0 ... 0xF7 messages of an export."""
    out, start = set(), None
    for i, b in enumerate(data):
        if b == 0xF0:
            start = i
        elif b == 0xF7 and start is not None:
            out.add(bytes(data[start:i + 1]))
            start = None
    return frozenset(out)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--polykeep", default=os.path.join(HERE, "..", "build", "polykeep"))
    p.add_argument("--isamcheck", default=os.path.join(HERE, "..", "build", "isamcheck"))
    p.add_argument("--mutants", type=int, default=400)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--keep", help="a folder to keep the mutants shown wrong in")
    sys.exit(Campaign(p.parse_args()).go())


if __name__ == "__main__":
    main()
