"""The free-threaded run set's figures and markdown: the cases of freethreaded.py on 3.14t and
on the GIL 3.14, each interpreter's figures with their ranges, and 3.14t over the GIL 3.14.

The two interpreters' processes run in pairs, one straight after the other with the same seed
(which of them goes first alternates from pair to pair), so a figure of 3.14t over 3.14 is the
median over the pairs of one pair's ratio, with its range, as a ratio inside a process is.
Figure keys: `value|LABEL|CASE|kind` (pairs per second), `ratio|LABEL|CASE|kind` (this queue's
rate over the peer's, on that interpreter) and `ratio|3.14t-over-3.14|CASE|kind`, where CASE
is the case's own key under the hold model and `descending|` and that key under the other
workload. The tables set the two workloads side by side, case by case, and the targets are
held to each workload on its own.
"""

from __future__ import annotations

import statistics

from figures import aggregate, summary
from pick import spread
from report import facts, ratio, value
from workloads import TITLES

FT, GIL = "3.14t", "3.14"
OVER = f"{FT}-over-{GIL}"
RIVALS = ("queue.PQ", "heapq+Lock")
CASE_TITLES = {"alone": "alone", "busy|5ms": "beside one busy Python thread"}
LAYOUT_TITLES = {"shared": "one shared queue", "own": "one queue per thread"}
# workload: the prefix of its cases' keys. Hold runs every case, descending some of them.
WORKLOADS = {"hold": "", "descending": "descending|"}

# The figures the free-threaded build was set to reach, all measured on 3.14t and each held to
# every workload that runs its case: (what, figure key less its workload, the least median
# that meets it).
TARGETS = (
    (
        "beside one busy Python thread: this queue over heapq under a Lock",
        f"ratio|{FT}|busy|5ms|heapq+Lock",
        5.0,
    ),
    (
        "8 threads sharing one queue: this queue's total pairs per second, 3.14t over the GIL 3.14",
        f"ratio|{OVER}|threads|shared|8|velmora",
        5.0,
    ),
    (
        "alone: this queue's pairs per second, 3.14t over the GIL 3.14",
        f"ratio|{OVER}|alone|velmora",
        2.0,
    ),
)


def of_workload(key: str, workload: str) -> str:
    """The figure key `key` (`head|LABEL|CASE|kind`) of the case under `workload`."""
    head, label, rest = key.split("|", 2)
    return f"{head}|{label}|{WORKLOADS[workload]}{rest}"


def split_workloads(sample: dict[str, list[float]]) -> dict[str, dict[str, list[float]]]:
    """One process's samples, workload by workload, each under its case keys without the
    workload's prefix, so that a case's ratios are taken within its own workload."""
    out: dict[str, dict[str, list[float]]] = {w: {} for w in WORKLOADS}
    for key, values in sample.items():
        workload = next((w for w, p in WORKLOADS.items() if p and key.startswith(p)), "hold")
        out[workload][key.removeprefix(WORKLOADS[workload])] = values
    return out


def ft_figures(samples: dict[str, list[dict]]) -> dict[str, dict]:
    """{key: summary over the processes}, from {interpreter label: [one sample per process]}."""
    out = {}
    for label, runs in samples.items():
        parts = [split_workloads(s) for s in runs]
        for workload, prefix in WORKLOADS.items():
            if not parts[0][workload]:
                continue  # a run set made before this workload was measured
            for key, f in aggregate([p[workload] for p in parts]).items():
                if key.startswith(("value|", "ratio|")):  # thread-count crossovers are not shown
                    head, rest = key.split("|", 1)
                    out[f"{head}|{label}|{prefix}{rest}"] = f
    ft, gil = samples[FT], samples[GIL]
    for key in ft[0]:
        if all(key in s for s in ft + gil):
            out[f"ratio|{OVER}|{key}"] = summary(
                [statistics.median(a[key]) / statistics.median(b[key]) for a, b in zip(ft, gil)]
            )
    return out


def case_rows(figs: dict) -> list[tuple[str, str, str]]:
    """(case key, title, workload) in the order of the tables: each case under hold, then
    under every other workload that ran it."""
    cases = [(c, t) for c, t in CASE_TITLES.items()]
    for layout, title in LAYOUT_TITLES.items():
        counts = sorted(
            {int(k.split("|")[4]) for k in figs if k.startswith(f"value|{FT}|threads|{layout}|")}
        )
        cases += [(f"threads|{layout}|{c}", f"{c} thread{'s' * (c > 1)}, {title}") for c in counts]
    return [
        (f"{prefix}{case}", title, workload)
        for case, title in cases
        for workload, prefix in WORKLOADS.items()
        if f"value|{FT}|{prefix}{case}|velmora" in figs
    ]


def rate_table(figs: dict) -> list[str]:
    head = "| case | workload |"
    for label in (FT, GIL):
        head += f" {label}: this queue, M pairs/s |" + "".join(f" {r} |" for r in RIVALS)
    out = [head, "|---|---|" + "---:|" * (2 * (1 + len(RIVALS)))]
    for case, title, workload in case_rows(figs):
        row = f"| {title} | {workload} |"
        for label in (FT, GIL):
            row += f" {value(figs[f'value|{label}|{case}|velmora'], 1e-6)} |"
            row += "".join(f" {ratio(figs[f'ratio|{label}|{case}|{r}'])} |" for r in RIVALS)
        out.append(row)
    return out + [""]


def over_table(figs: dict) -> list[str]:
    kinds = ("velmora", *RIVALS)
    out = [
        "| case | workload | this queue | " + " | ".join(RIVALS) + " |",
        "|---|---|" + "---:|" * len(kinds),
    ]
    for case, title, workload in case_rows(figs):
        out.append(
            f"| {title} | {workload} | "
            + " | ".join(ratio(figs[f"ratio|{OVER}|{case}|{k}"]) for k in kinds)
            + " |"
        )
    return out + [""]


def target_lines(figs: dict) -> list[str]:
    """The targets, each held to every workload that ran its case, one verdict per workload."""
    out = ["| on 3.14t | workload | target | measured | |", "|---|---|---:|---:|---|"]
    for what, key, least in TARGETS:
        for workload in WORKLOADS:
            f = figs.get(of_workload(key, workload))
            if f is None:
                continue
            if f["median"] >= least:
                verdict = "met" + ("" if f["lo"] >= least else ", not by every process")
            else:
                verdict = f"missed: the median is {f['median'] / least:.0%} of the target"
            out.append(f"| {what} | {workload} | ≥ {least:g}× | {spread(f)} | {verdict} |")
    return out + [""]


def run_facts(info: dict, config: dict) -> list[str]:
    return facts(
        info,
        f"{config['processes']} on each interpreter, in pairs one after the other (the first "
        f"of a pair alternating); in each, one run of every case per queue, "
        f"{config['seconds']:g} s each, the queues taking turns",
    )


def ft_tables(figs: dict, info: dict, config: dict) -> str:
    out = ["### The free-threaded run", ""] + run_facts(info, config)
    workloads = [w for w in WORKLOADS if any(r[2] == w for r in case_rows(figs))]
    out += [f"- **{w}**: {TITLES[w]}" for w in workloads] + [""]
    out += ["### The targets", ""] + target_lines(figs)
    out += [
        "### Pairs per second (1,000 entries; all threads together)",
        "",
        "This queue's pairs per second, and its rate over each peer's on the same interpreter",
        "(above 1× this queue is faster, 1/k× the peer is k times faster).",
        "",
    ]
    out += rate_table(figs)
    out += [
        "### 3.14t over the GIL 3.14",
        "",
        "Each queue's pairs per second on 3.14t over its own on the GIL 3.14, pair of processes",
        "by pair (above 1× 3.14t is faster).",
        "",
    ]
    out += over_table(figs)
    return "\n".join(out)


def ft_advice(figs: dict) -> str:
    """The free-threaded lines of "which queue to pick"."""
    g = figs.get
    alone, busy = f"|{FT}|alone|", f"|{FT}|busy|5ms|"
    one, shared, own = (f"|{FT}|threads|{layout}|" for layout in ("shared|1", "shared|8", "own|8"))
    if not all(g(f"value{k}velmora") for k in (alone, busy, one, shared, own)):
        return ""
    low_alone, low_busy, low_shared = (
        f"|{FT}|descending|{case}|" for case in ("alone", "busy|5ms", "threads|shared|8")
    )
    low = all(g(f"value{k}velmora") for k in (low_alone, low_busy, low_shared))

    def rate(k):
        return f"{value(g(f'value{k}velmora'), 1e-6)} M pairs/s"

    beside = (
        "- **On 3.14t, this queue beside CPU-bound Python threads as well.** There is no "
        "GIL to hand over: under the hold model at 1,000 entries it did "
        f"{rate(busy)} beside one busy thread and {rate(alone)} alone. Beside the busy "
        f"thread, against `heapq` under a `threading.Lock`: "
        f"{ratio(g(f'ratio{busy}heapq+Lock'))}; against `queue.PriorityQueue`: "
        f"{ratio(g(f'ratio{busy}queue.PQ'))}. Alone, against its own rate on the GIL "
        f"3.14.7: {spread(g(f'ratio|{OVER}|alone|velmora'))}."
    )
    apart = (
        "- **On 3.14t, a queue per thread rather than one shared by many**, where the work "
        "allows it: threads that share a queue take its store lock in turn, and its memory "
        f"passes from core to core. Eight threads on one queue did {rate(shared)} in all "
        f"(one thread: {rate(one)}); against `heapq` under a lock: "
        f"{ratio(g(f'ratio{shared}heapq+Lock'))}; against the GIL 3.14.7: "
        f"{spread(g(f'ratio|{OVER}|threads|shared|8|velmora'))}. Eight threads each with a "
        f"queue of its own did {rate(own)} in all."
    )
    if low:
        beside += (
            " Where each push lands at or below the lowest priority present, so that nothing "
            f"moves, it did {rate(low_alone)} alone, against its own rate on the GIL 3.14.7 "
            f"{spread(g(f'ratio|{OVER}|descending|alone|velmora'))}, and {rate(low_busy)} "
            "beside the busy thread, against `heapq` under a lock "
            f"{ratio(g(f'ratio{low_busy}heapq+Lock'))}."
        )
        apart += (
            f" With pushes at or below the lowest, eight threads on one queue did "
            f"{rate(low_shared)} in all, against {rate(low_alone)} for one thread alone."
        )
    return beside + "\n" + apart
