"""From the raw samples of several processes to the published figures.

Each process gives its own value of a figure (the median of its rounds; a ratio is the median
of its per-round ratios, the two peers of a round having run interleaved). A figure is the
median of those per-process values, with their range (lowest, highest). Every ratio is the
peer's time over this queue's (for rates: this queue's rate over the peer's), so above 1 this
queue is faster; a ratio whose range reaches across 1 is "level".
"""

from __future__ import annotations

import math
import statistics


def summary(values: list[float]) -> dict:
    return {
        "median": statistics.median(values),
        "lo": min(values),
        "hi": max(values),
        "values": values,
    }


def per_process(sample: dict[str, list[float]]) -> dict[str, float]:
    """One process's figures from its samples: medians, and ratios against this queue."""
    out = {}
    for key, values in sample.items():
        if key.startswith("memory|"):
            out[key] = values[0]
            continue
        out[f"value|{key}"] = statistics.median(values)
        head, kind = key.rsplit("|", 1)
        ours = sample.get(f"{head}|velmora")
        if kind == "velmora" or ours is None:
            continue
        rate = head.startswith(("threads|", "busy|")) or head == "alone"
        ratios = [(o / t if rate else t / o) for t, o in zip(values, ours)]
        out[f"ratio|{key}"] = statistics.median(ratios)
    return out


def crossover(sizes: list[int], ratios: list[float]) -> float:
    """The n at which the ratio first falls through 1, interpolated on log n and log ratio
    between the two sizes measured around it; 0 if it is below 1 at the smallest size, inf if
    it never falls below 1."""
    if ratios[0] < 1:
        return 0.0
    for (n0, r0), (n1, r1) in zip(zip(sizes, ratios), zip(sizes[1:], ratios[1:])):
        if r1 < 1:
            t = math.log(r0) / (math.log(r0) - math.log(r1))
            return math.exp(math.log(n0) + t * (math.log(n1) - math.log(n0)))
    return math.inf


def crossovers(proc: dict[str, float]) -> dict[str, float]:
    cells: dict[tuple[str, str], list[tuple[int, float]]] = {}
    for key, value in proc.items():
        parts = key.split("|")
        if parts[0] == "ratio" and parts[1] in SIZED:
            cells.setdefault((parts[1], parts[3]), []).append((int(parts[2]), value))
        elif parts[0] == "ratio" and parts[1] == "threads":
            # Over the thread count: from how many threads on a peer is ahead.
            cells.setdefault((f"threads-{parts[2]}", parts[4]), []).append((int(parts[3]), value))
    out = {}
    for (workload, peer), points in cells.items():
        points.sort()
        out[f"crossover|{workload}|{peer}"] = crossover(
            [n for n, _ in points], [r for _, r in points]
        )
    return out


SIZED = ("hold", "ascending", "descending", "constant", "fill-random", "fill-descending")


def aggregate(samples: list[dict[str, list[float]]]) -> dict[str, dict]:
    """{figure key: summary across processes}, for every figure each process measured."""
    procs = []
    for sample in samples:
        proc = per_process(sample)
        proc.update(crossovers(proc))
        procs.append(proc)
    keys = [k for k in procs[0] if all(k in p for p in procs)]
    return {k: summary([p[k] for p in procs]) for k in keys}


def verdict(figure: dict) -> str:
    """faster / level / slower, for a ratio: this queue's side of 1 across all processes."""
    if figure["lo"] > 1:
        return "faster"
    if figure["hi"] < 1:
        return "slower"
    return "level"
