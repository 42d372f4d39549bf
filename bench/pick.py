"""The "which queue to pick" advice, its numbers taken from a run set, so that the advice and
the tables beside it always come from the same runs."""

from __future__ import annotations

from report import crossing, one_ratio, ratio, sig, value


def spread(f: dict) -> str:
    """A ratio as its range and median, however it falls against 1."""
    return f"from {one_ratio(f['lo'])}× to {one_ratio(f['hi'])}× (median {one_ratio(f['median'])}×)"


def sizes(figs: dict, prefix: str) -> list[int]:
    return sorted({int(k.split("|")[-2]) for k in figs if k.startswith(prefix)})


def n_range(figs: dict, workload: str, peer: str) -> str:
    measured = sizes(figs, f"value|{workload}|")
    return crossing(figs[f"crossover|{workload}|{peer}"], measured[0], measured[-1])


def advice(figs: dict, memory_entries: int) -> str:
    g = figs.get
    out = []
    peers = ("heapq", "heapx", "iheap")
    if all(g(f"crossover|{w}|{p}") for w in ("hold", "ascending") for p in peers):
        hq, hx, hi = (n_range(figs, "hold", p) for p in peers)
        aq, ai = n_range(figs, "ascending", "heapq"), n_range(figs, "ascending", "iheap")
        out.append(
            "- **This queue up to a few thousand entries.** Under the hold model (pop the "
            "lowest, push it back later by a random delay) it stayed ahead of `heapq` up to "
            f"n = {hq}, of heapx up to {hx} and of iheap up to {hi}; when every "
            f"push lands above all present, up to {aq} against `heapq` and {ai} against iheap. "
            "Why it stops there: a push that lands above the lowest priority moves every entry "
            "behind its place in the sorted array with one memmove, half the queue on average, "
            "where a heap moves log n entries."
        )
    low = [(w, n) for w in ("descending", "constant") for n in (10**6,)]
    if all(g(f"ratio|{w}|{n}|heapq") and g(f"ratio|{w}|{n}|iheap") for w, n in low):
        d, c = "ratio|descending|1000000", "ratio|constant|1000000"
        out.append(
            "- **This queue, at any size, when pushes land at or near the lowest priority** "
            "(events due soon after the one just popped, deadlines that arrive in order, "
            f"last-in-first-out work). At 10^6 entries it was {ratio(g(d + '|heapq'))} "
            f"ahead of `heapq` and {ratio(g(d + '|iheap'))} ahead of iheap with pushes at or "
            f"below the lowest priority, and {ratio(g(c + '|heapq'))} / "
            f"{ratio(g(c + '|iheap'))} with one priority for all: such a push appends, and "
            "nothing moves. A push just above the lowest moves only the few entries below it "
            "(not timed here)."
        )
    big = "ratio|hold|1000000"
    mid = "ratio|hold|100000"
    if g(big + "|iheap") and g(mid + "|iheap"):
        out.append(
            "- **iheap, heapx or `heapq` for large queues whose pushes land anywhere.** Under "
            f"the hold model iheap (items in a dict) was {ratio(g(mid + '|iheap'))} at 10^5 "
            f"entries and {ratio(g(big + '|iheap'))} at 10^6 against this queue, heapx "
            f"{ratio(g(mid + '|heapx'))} and {ratio(g(big + '|heapx'))}, `heapq` "
            f"{ratio(g(mid + '|heapq'))} and {ratio(g(big + '|heapq'))} (1/k×: the peer is "
            "k times faster). Mind what they need: iheap's priorities are floats (exact for "
            "integers up to 2**53) and its ties come out in no specified order; the tuple "
            "idioms need a tie-breaking counter so that items are never compared; and each "
            "needs a lock of your own if threads share it."
        )
    out.append(
        "- **`queue.PriorityQueue` when consumers must block** until an entry arrives, or "
        "need `join()`/`task_done()`: this queue's `pop()` returns `None` at once when it is "
        "empty and never waits."
    )
    b5, b01 = "busy|5ms", "busy|0.1ms"
    if g(f"ratio|{b5}|heapq+Lock") and g(f"value|{b5}|velmora"):
        out.append(
            "- **Not beside CPU-bound Python threads.** Every call hands the GIL over, and a "
            "thread that runs pure-Python code keeps it, once it has it, for up to a whole "
            "switch interval (5 ms by default), so any call can wait that long. Beside one "
            "such thread this queue did "
            f"{value(g(f'value|{b5}|velmora'), 1e-3)} k operations/s, against "
            f"{value(g(f'value|{b5}|heapq+Lock'), 1e-3)} k for `heapq` under a "
            "`threading.Lock`, which keeps the GIL between calls: from one process to the "
            f"next the ratio ran {spread(g(f'ratio|{b5}|heapq+Lock'))}. At a switch interval "
            f"of 0.1 ms (`sys.setswitchinterval(0.0001)`) it ran "
            f"{spread(g(f'ratio|{b01}|heapq+Lock'))}: shorter waits, but nothing to rely "
            "on. How large this trap is varies with the machine and its load, and with the "
            "program: one busy thread on another, loaded machine may cost little in this "
            "benchmark's loop, while a program shaped otherwise still pays it. Move such work "
            "to processes, or use a heap under a lock in that program."
        )
    own = g("crossover|threads-own|heapq+Lock")
    if own:
        out.append(
            "- **Many threads each with a queue of its own** pay the same GIL hand-off on "
            "every call. The thread count from which `heapq` under a lock overtook this "
            f"queue: {crossing(own, 1, sizes(figs, 'value|threads|own|')[-1])}, on this "
            "machine: like the busy neighbour's, this figure moves with the machine and its "
            "load."
        )
    fr, fd = "fill-random", "fill-descending"
    n = max((int(k.split("|")[2]) for k in figs if k.startswith(f"value|{fr}|")), default=0)
    if n and g(f"value|{fd}|{n}|velmora"):
        per = g(f"value|{fr}|{n}|velmora")
        seconds = {k: v * n * 1e-9 for k, v in per.items() if k in ("median", "lo", "hi")}
        out.append(
            f"- **Filling.** n random pushes into an empty queue cost time in n²: at n = {n:,}: "
            f"{value(per)} ns per push, {sig(seconds['median'])} s "
            f"({sig(seconds['lo'])}–{sig(seconds['hi'])}) in all, "
            f"{ratio(g(f'ratio|{fr}|{n}|heapq'))} against `heapq`. The same priorities "
            f"pushed in descending order build the queue in linear time: "
            f"{value(g(f'value|{fd}|{n}|velmora'))} ns per push at that size, "
            f"{ratio(g(f'ratio|{fd}|{n}|heapq'))} against `heapq`. There is no bulk build; "
            "sort the priorities, highest first, and push them in that order."
        )
    mem = {k.split("|", 1)[1]: f for k, f in figs.items() if k.startswith("memory|")}
    if "velmora" in mem and "heapq" in mem:
        parts = [f"{sig(mem['velmora']['median'])} B per entry here"]
        if "iheap+list" in mem:
            parts.append(
                f"iheap {sig(mem['iheap+list']['median'])} B with its items in a list indexed "
                f"by handle, {sig(mem['iheap']['median'])} B with them in a dict"
            )
        parts.append(
            f"`heapq` {sig(mem['heapq']['median'])} B for a `(priority, count, item)` entry"
        )
        out.append(
            f"- **Memory** (growth of the resident size, {memory_entries:,} entries): "
            + "; ".join(parts)
            + "."
        )
    return "\n".join(out) + "\n"
