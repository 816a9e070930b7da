"""Benchmark (not a test) of the program's main path.

    POLYKEEP=build/polykeep /usr/bin/python3 tests/e2e/bench_main_path.py [--idle SECONDS] [--dumps N]

Reports:
  - the time from the last byte of a patch dump leaving the instrument's
    socket until the panel's new values have been written to the terminal
    (median, 90th percentile and worst of N dumps), and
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
from instrument import patch_dump  # noqa: E402
from polykeep_test import Session  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dumps", type=int, default=100)
    parser.add_argument("--idle", type=float, default=30.0)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="polykeep-bench-")
    try:
        with Session(folder) as s:
            s.wait_panel()
            latencies = []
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
                latencies.append(time.monotonic() - sent)
                time.sleep(0.02)
            latencies.sort()
            ms = [x * 1000 for x in latencies]
            print("dump to panel: median %.2f ms, p90 %.2f ms, worst %.2f ms over %d dumps"
                  % (statistics.median(ms), ms[int(len(ms) * 0.9)], ms[-1], len(ms)))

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
