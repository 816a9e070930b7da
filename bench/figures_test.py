"""The benchmark's judging of growth and its summary table (bench/figures.py)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import figures  # noqa: E402


class Growth(unittest.TestCase):
    def test_costs_against_n_log_n(self):
        # (cost at 10k, at 100k, at one patch, resolution) -> within n log n
        cases = [
            ("linear", 1.0, 10.0, 0.0, 0.002, True),
            ("n log n exactly", 1.0, 10.0 * 1.25, 0.0, 0.002, True),
            ("quadratic", 1.0, 100.0, 0.0, 0.002, False),
            # A start-up cost of 0.9 s made 1.0 -> 2.8 s look flat; what
            # grows is 0.1 -> 1.9 s, 1.9x per patch.
            ("start-up hides growth", 1.0, 2.8, 0.9, 0.002, False),
            ("start-up, linear underneath", 1.0, 1.9, 0.9, 0.002, True),
            # Memory that does not grow at all: both at the resolution.
            ("flat", 12.0, 12.5, 12.0, 1.0, True),
            ("flat at 10k, then grows", 12.0, 80.0, 12.0, 1.0, False),
        ]
        for name, small, big, fixed, resolution, within in cases:
            factor, bound, got = figures.growth(10000, small, 100000, big, fixed, resolution)
            self.assertAlmostEqual(bound, 1.25, msg=name)
            self.assertEqual(got, within, "%s: %.2fx" % (name, factor))

    def test_factor_is_per_patch(self):
        factor, _, _ = figures.growth(10000, 2.0, 100000, 20.0, 0.0, 0.002)
        self.assertAlmostEqual(factor, 1.0)


class Agreement(unittest.TestCase):
    def test_rounds(self):
        # (storage-bench's rounds, the cross-check's) -> agree
        cases = [
            ("the same", [100, 100, 100, 100, 100], [100, 100, 100, 100, 100], True),
            ("within 10 %, one side", [100] * 5, [92, 93, 95, 91, 94], True),
            ("a fifth lower every round", [100, 120, 80, 100, 110], [80, 96, 64, 80, 88], False),
            ("a fifth higher every round", [100] * 5, [120, 125, 118, 121, 130], False),
            # Load that moves both: big spreads, but the pairs agree.
            ("noisy, paired", [100, 60, 140, 90, 120], [98, 62, 137, 93, 118], True),
            ("noisy, both sides", [100] * 5, [70, 130, 75, 125, 80], True),
        ]
        for name, bench, own, agree in cases:
            mid, low, high, got = figures.agreement(bench, own)
            self.assertEqual(got, agree, "%s: %+.2f (%+.2f..%+.2f)" % (name, mid, low, high))
            self.assertLessEqual(low, mid, name)
            self.assertLessEqual(mid, high, name)


class Summary(unittest.TestCase):
    LINES = [
        "rate\t100000\tISAM auto\tlookup\t300000\t290000\t310000\n",
        "goal\tstorage, 100000 records\tlookup, auto / SQLite per statement\t2.56x\t>= 3.0x\tNOT MET\n",
        "goal\tstorage, 100000 records\tscan in instrument order, auto / SQLite per statement, a text long "
        "enough to need a second line\t1.06x\t>= 1.0x\tmet\n",
        "goal\tthe program\tterminal bytes per 0x32 slider change, worst\t66\t<= 64\tNOT MET\n",
    ]

    def test_table(self):
        out = figures.summary(self.LINES)
        for line in out:
            self.assertLessEqual(len(line), 80, line)
        self.assertEqual(out[-1], "1 of 3 goals met")
        self.assertEqual([l for l in out if l.endswith(":")], ["storage, 100000 records:", "the program:"])
        # Every goal's last line carries its figure, aim and verdict.
        rows = [l for l in out if l.startswith("  ") and l.endswith(("met", "NOT MET"))]
        self.assertEqual(len(rows), 3)
        self.assertTrue(rows[1].rstrip().endswith("1.06x  >= 1.0x  met"), rows[1])
        wrapped = out.index(rows[1]) - 1
        self.assertTrue(out[wrapped].startswith("  scan in instrument order"), out[wrapped])


if __name__ == "__main__":
    unittest.main()
