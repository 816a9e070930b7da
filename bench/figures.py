"""What ./dev bench's parts share: how a cost's growth with the library is
judged, when two measurements of one phase agree, the results file they
add their verdicts to, and the summary table the run ends with.

    /usr/bin/python3 bench/figures.py RESULTS   prints the summary table

The results file has tab-separated lines; "goal SECTION WHAT FIGURE GOAL
VERDICT" is one goal (VERDICT "met" or "NOT MET"), other kinds of line
are for the parts themselves (storage-bench's "rate" lines).
"""

import math
import statistics
import sys
import textwrap


def growth(small_n, small, big_n, big, fixed, resolution):
    """How a cost grows per patch from small_n to big_n patches, against
    "nothing worse than n log n": (factor, bound, within). The cost at
    (almost) no patches, fixed, is taken off both first, so that a start-up
    cost cannot hide growth; what is left is counted as at least resolution
    (the smallest difference the measurement can tell), so that a cost that
    does not grow reads as shrinking per patch, not as a division by
    nothing. factor 1 is linear; bound is n log n's, log(big_n) /
    log(small_n)."""
    a = max(small - fixed, resolution)
    b = max(big - fixed, resolution)
    factor = (b / big_n) / (a / small_n)
    bound = math.log(big_n) / math.log(small_n)
    return factor, bound, factor <= bound


def agreement(bench, own):
    """Whether two measurements of one phase agree, round by round: the
    differences of each round's pair (both measured within seconds of each
    other, so that the machine's load moves both) disagree only when their
    median is over 10 % and every round's lies on the same side, which five
    rounds of noise alone do once in sixteen. Returns (median difference,
    smallest, largest, agrees)."""
    diffs = [o / b - 1 for b, o in zip(bench, own)]
    mid = statistics.median(diffs)
    one_side = all(d > 0 for d in diffs) or all(d < 0 for d in diffs)
    return mid, min(diffs), max(diffs), abs(mid) <= 0.10 or not one_side


def add_goal(path, section, what, figure, goal, met):
    """Adds one goal's line to the results file (nothing when path is None)."""
    if not path:
        return
    with open(path, "a") as f:
        f.write("\t".join([section, what, figure, goal, "met" if met else "NOT MET"]).join(["goal\t", "\n"]))


def summary(lines, width=80):
    """The table of every goal in the results lines, by section, at most
    width columns: the goal's text wraps, the figures keep their column."""
    goals = [line.rstrip("\n").split("\t")[1:] for line in lines if line.startswith("goal\t")]
    fig_w = max([len("figure")] + [len(g[2]) for g in goals])
    goal_w = max([len("goal")] + [len(g[3]) for g in goals])
    what_w = width - fig_w - goal_w - len("NOT MET") - 6
    out = ["%-*s  %*s  %-*s  %s" % (what_w, "goal", fig_w, "figure", goal_w, "aim", "verdict")]
    section = None
    met = 0
    for sec, what, figure, goal, verdict in goals:
        if sec != section:
            out.append("%s:" % sec)
            section = sec
        wrapped = textwrap.wrap(what, what_w - 2) or [""]
        for extra in wrapped[:-1]:
            out.append("  " + extra)
        out.append("  %-*s  %*s  %-*s  %s" % (what_w - 2, wrapped[-1], fig_w, figure, goal_w, goal, verdict))
        met += verdict == "met"
    out.append("%d of %d goals met" % (met, len(goals)))
    return out


def main():
    with open(sys.argv[1]) as f:
        lines = f.readlines()
    print("\n".join(summary(lines)))


if __name__ == "__main__":
    main()
