"""Holds a new run set against the published one (docs/performance.json): a report, never a
failure, since a shared or different machine may rightly disagree.

For each figure both runs have, compared as the tables state them (report.stated): "within"
when the new median lies inside the published range; "overlap" when it does not but the two
ranges overlap; "DISAGREE" when the ranges do not meet at all. The summary also counts the
medians within at full precision, where a figure that every process measures alike, such as
the memory per entry, can miss by a page. A ratio whose verdict (faster / level / slower)
changed is named as well. Figures that the published run set does not hold, such as a case
added since, are counted apart and compared with nothing.
The lines that follow the summary go from the worst disagreement to the mildest.

A published range is the lowest to the highest of its processes, so even a run set timed
under the very same conditions lands a few medians outside it by chance alone; how many
depends only on the two process counts (`chance`), and the summary says how many to expect.
"""

from __future__ import annotations

import json
from math import perm
from pathlib import Path

from figures import verdict
from report import stated


def status(key: str, new: dict, old: dict) -> str:
    lo, hi = stated(key, old["lo"]), stated(key, old["hi"])
    if lo <= stated(key, new["median"]) <= hi:
        return "within"
    if stated(key, new["lo"]) <= hi and lo <= stated(key, new["hi"]):
        return "overlap"
    return "DISAGREE"


def chance(published: int, new: int) -> float:
    """How often, at most, the median of `new` processes falls outside the range of
    `published` ones when all of them vary alike and at random. The median lies below the
    published lowest only if its lower half and itself, (new + 1) // 2 values, all come before
    every published one in the joint order, and each order is as likely as any other; twice
    that, for either side. Exact for an odd `new`, an upper bound for an even one."""
    k = (new + 1) // 2
    return 2 * perm(new, k) / perm(published + new, k)


def check(figs: dict, published: Path) -> tuple[list[str], dict[str, int]]:
    """The report's lines, and how many figures fell in each status."""
    try:
        old = json.loads(published.read_text())
    except (OSError, ValueError) as e:
        return [f"self-check: no published run set to compare with ({e})"], {}
    old_figs = old["figures"]
    common = [k for k in figs if k in old_figs and shown(k)]
    only_new = [k for k in figs if k not in old_figs and shown(k)]
    counts = {"within": 0, "overlap": 0, "DISAGREE": 0}
    exact = 0
    lines = []
    for key in common:
        new, was = figs[key], old_figs[key]
        s = status(key, new, was)  # a crossover never reached is inf, which compares as it should
        counts[s] += 1
        exact += was["lo"] <= new["median"] <= was["hi"]
        flip = ""
        if key.startswith("ratio|") and verdict(new) != verdict(was):
            flip = f"; was {verdict(was)}, now {verdict(new)}"
        if s != "within" or flip:
            lines.append(f"  {s:8} {key}: published {fmt(was)}, now {fmt(new)}{flip}")
    head = (
        f"self-check against {published} ({old['machine']['date']}): "
        f"{len(common)} figures in both, as the tables state them; within the published range "
        f"{counts['within']}, outside it but ranges overlapping {counts['overlap']}, "
        f"disagreeing {counts['DISAGREE']}; at full precision, within {exact}"
    )
    if only_new:
        # A case the published run set did not measure yet: nothing to hold it to.
        head += f"\n  {len(only_new)} figures of this run set are not in the published one"
    if common:
        a, b = len(old_figs[common[0]]["values"]), len(figs[common[0]]["values"])
        p = chance(a, b)
        head += (
            f"\n  by chance alone, with {a} published and {b} new processes, a median falls "
            f"outside the published range with a probability of at most {p * 100:.2g} %: "
            f"about {p * len(common):.2g} of these {len(common)} figures"
        )
    order = {"DISAGREE": 0, "overlap": 1, "within": 2}
    lines.sort(key=lambda line: order[line.split()[0]])
    return [head] + lines, counts


def shown(key: str) -> bool:
    """The figures the tables show: this queue's own values, every ratio, crossover, memory
    figure and busy-neighbour rate (the peers' own ns per pair are only plotted)."""
    return key.startswith(("ratio|", "crossover|", "memory|", "value|busy|")) or (
        key.startswith("value|") and key.endswith("|velmora")
    )


def fmt(f: dict) -> str:
    return f"{f['median']:.4g} [{f['lo']:.4g}, {f['hi']:.4g}]"
