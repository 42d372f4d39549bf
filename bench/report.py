"""The markdown of a run set: every figure as its median over the processes, with its range."""

from __future__ import annotations

import math

from figures import verdict
from workloads import TITLES

RIVALS = ("heapq", "heapx", "iheap", "queue.PQ", "SortedList")
THREAD_RIVALS = ("queue.PQ", "heapq+Lock", "heapx+Lock", "iheap+Lock")
INTERVAL_TITLES = {"5ms": "default switch interval (5 ms)", "0.1ms": "switch interval 0.1 ms"}


def sig(v: float) -> str:
    """Three significant digits, thousands grouped: more would be noise."""
    if v == 0:
        return "0"
    digits = 2 - int(math.floor(math.log10(abs(v))))
    return f"{round(v, digits):,.{max(0, digits)}f}"


def value(f: dict, scale: float = 1.0) -> str:
    return f"{sig(f['median'] * scale)} ({sig(f['lo'] * scale)}–{sig(f['hi'] * scale)})"


def magnitude(r: float) -> str:
    """1.04, 3.7, 61: two decimals near 1, where "level" is decided, fewer further out."""
    return f"{r:.2f}" if r < 2 else f"{r:.1f}" if r < 10 else f"{r:.0f}"


def one_ratio(r: float) -> str:
    return magnitude(r) if r >= 1 else f"1/{magnitude(1 / r)}"


def ratio(f: dict) -> str:
    """2.2× (2.1–2.4): this queue faster; 1/5.3× (1/5.6–1/5.0): slower; level (0.9–1.1)."""
    span = f"{one_ratio(f['lo'])}–{one_ratio(f['hi'])}"
    if verdict(f) == "level":
        return f"level ({span})"
    return f"{one_ratio(f['median'])}× ({span})"


def two_digits(v: float) -> float:
    """A crossover as the tables give it: two digits, since it is interpolated."""
    return float(f"{v:.2g}")


def stated(key: str, v: float) -> float:
    """`v` rounded as the tables state the figure `key`."""
    if key.startswith("ratio|"):
        text = one_ratio(v)
        return 1 / float(text[2:]) if text.startswith("1/") else float(text)
    if key.startswith("crossover|"):
        return v if v == 0 or math.isinf(v) else two_digits(v)
    return float(sig(v).replace(",", ""))


def crossing(f: dict, bottom: int, top: int) -> str:
    def one(v):
        if v == 0:
            return f"below {bottom:,}"
        if math.isinf(v):
            return f"none ≤ {top:,}"
        return f"{two_digits(v):,g}"

    if f["lo"] == f["hi"]:
        return one(f["median"])
    lo, hi = one(f["lo"]), one(f["hi"])
    dash = " – " if " " in lo + hi else "–"
    return f"{one(f['median'])} ({lo}{dash}{hi})"


def peers_in(figs: dict, prefix: str, names) -> list[str]:
    return [p for p in names if any(k.startswith(prefix) and k.endswith(f"|{p}") for k in figs)]


def sizes_of(figs: dict, workload: str) -> list[int]:
    return sorted({int(k.split("|")[2]) for k in figs if k.startswith(f"value|{workload}|")})


def single_tables(figs: dict, workloads, unit: str) -> list[str]:
    out = []
    for w in workloads:
        sizes = sizes_of(figs, w)
        if not sizes:
            continue
        rivals = peers_in(figs, f"ratio|{w}|", RIVALS)
        out += [f"#### {w}: {TITLES[w]}", ""]
        out += ["| n | this queue, " + unit + " | " + " | ".join(rivals) + " |"]
        out += ["|---:|---:|" + "---:|" * len(rivals)]
        for n in sizes:
            row = f"| {n:,} | {value(figs[f'value|{w}|{n}|velmora'])} |"
            for p in rivals:
                f = figs.get(f"ratio|{w}|{n}|{p}")
                row += f" {ratio(f)} |" if f else " – |"
            out.append(row)
        out.append("")
    return out


def crossover_row(figs: dict, title: str, cell: str, sizes: list[int], rivals) -> str:
    """One row of crossovers: `cell` is the figure key of a crossover with {} for the peer."""
    cells = []
    for p in rivals:
        f = figs.get(cell.format(p))
        cells.append(crossing(f, sizes[0], sizes[-1]) if f else "–")
    return f"| {title} | " + " | ".join(cells) + " |"


def crossover_table(figs: dict) -> list[str]:
    rows = sorted({tuple(k.split("|")[1:]) for k in figs if k.startswith("crossover|")})
    workloads = [w for w in TITLES if any(r[0] == w for r in rows)]
    rivals = [p for p in RIVALS if any(r[1] == p for r in rows)]
    out = ["| workload | " + " | ".join(rivals) + " |", "|---|" + "---:|" * len(rivals)]
    for w in workloads:
        out.append(crossover_row(figs, w, f"crossover|{w}|{{}}", sizes_of(figs, w), rivals))
    out.append("")
    if any(k.startswith("crossover|threads-") for k in figs):
        rivals = peers_in(figs, "ratio|threads|", THREAD_RIVALS)
        out += ["| threads | " + " | ".join(rivals) + " |", "|---|" + "---:|" * len(rivals)]
        for layout, title in (("shared", "one shared queue"), ("own", "one queue per thread")):
            counts = sorted(
                {int(k.split("|")[3]) for k in figs if k.startswith(f"value|threads|{layout}|")}
            )
            title = f"{title}: from how many threads on"
            key = f"crossover|threads-{layout}|{{}}"
            out.append(crossover_row(figs, title, key, counts, rivals))
        out.append("")
    return out


def memory_table(figs: dict) -> list[str]:
    out = ["| queue | bytes per entry |", "|---|---:|"]
    for k, f in figs.items():
        if k.startswith("memory|"):
            out.append(f"| {k.split('|', 1)[1]} | {value(f)} |")
    return out + [""]


def thread_table(figs: dict) -> list[str]:
    counts = sorted({int(k.split("|")[3]) for k in figs if k.startswith("value|threads|")})
    rivals = peers_in(figs, "ratio|threads|", THREAD_RIVALS)
    out = ["| threads | layout | this queue, M ops/s | " + " | ".join(rivals) + " |"]
    out += ["|---:|---|---:|" + "---:|" * len(rivals)]
    for layout, title in (("shared", "one shared queue"), ("own", "one queue per thread")):
        for c in counts:
            head = f"threads|{layout}|{c}"
            row = f"| {c} | {title} | {value(figs[f'value|{head}|velmora'], 1e-6)} |"
            row += "".join(f" {ratio(figs[f'ratio|{head}|{p}'])} |" for p in rivals)
            out.append(row)
    return out + [""]


def busy_table(figs: dict) -> list[str]:
    kinds = ["velmora"] + peers_in(figs, "ratio|busy|", THREAD_RIVALS)
    out = ["| | this queue | " + " | ".join(kinds[1:]) + " |", "|---|" + "---:|" * len(kinds)]
    for label, title in INTERVAL_TITLES.items():
        if f"value|busy|{label}|velmora" not in figs:
            continue
        out.append(
            f"| {title}, k ops/s | "
            + " | ".join(value(figs[f"value|busy|{label}|{k}"], 1e-3) for k in kinds)
            + " |"
        )
        out.append(
            f"| {title}, ratio | – | "
            + " | ".join(ratio(figs[f"ratio|busy|{label}|{k}"]) for k in kinds[1:])
            + " |"
        )
    return out + [""]


def facts(info: dict, processes: str) -> list[str]:
    """The table of the run: the machine and interpreter facts, then how it ran `processes`."""
    out = ["| run | |", "|---|---|"]
    out += [f"| {k} | {v} |" for k, v in info.items()]
    return out + [f"| processes | {processes} |", ""]


def run_facts(info: dict, config: dict) -> list[str]:
    return facts(
        info,
        f"{config['processes']}, one after another; in each, "
        f"{config['rounds']} interleaved rounds per steady cell, {config['fill_rounds']} "
        f"fills per fill cell, {config['thread_rounds']} of each threaded case and "
        f"{config['busy_rounds']} of each busy-neighbour case",
    )


def tables(figs: dict, info: dict, config: dict) -> str:
    """Every table of a run set, in the order of docs/performance.md."""
    out = ["### The run", ""] + run_facts(info, config)
    out += [
        "Each figure: the median over the processes, and in brackets the lowest and highest",
        "process. Ratios: the peer's time over this queue's; above 1× this queue is faster,",
        '1/k× means the peer is k times faster, and "level" means the processes disagree on',
        "which side of 1 it lies.",
        "",
    ]
    out += ["### ns per push+pop pair (a single operation is about half)", ""]
    out += single_tables(figs, ("hold", "ascending", "descending", "constant"), "ns per pair")
    out += ["### Filling an empty queue: ns per push", ""]
    out += single_tables(figs, ("fill-random", "fill-descending"), "ns per push")
    out += ["### Crossover: the n from which a peer is faster", ""]
    out += [
        "Interpolated (on log n, log ratio) between the two sizes measured around it, in each",
        'process; "none ≤ N": this queue was ahead at every size measured.',
        "",
    ]
    out += crossover_table(figs)
    out += ["### Memory per queued entry (resident size of a child process)", ""]
    out += memory_table(figs)
    out += ["### Threads (1,000 entries, random priorities; push and pop one operation each)", ""]
    out += thread_table(figs)
    out += ["### One thread beside a thread that runs a pure-Python loop", ""]
    out += busy_table(figs)
    return "\n".join(out)
