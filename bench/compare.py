#!/usr/bin/env python3
"""Compare velmora_native.PriorityQueue with the priority queues a Python user already has.

Everything runs in this one process, interleaved: in every round each (workload, size) cell
gives every peer the same pairs, in slices, the peers taking turns slice by slice in a
rotating order; each cell reports the median of its rounds. The numbers are the cost of one
push and one pop (a pair) on a queue that holds n entries before and after the pair; the
cost per operation is half the pair.

Peers (those marked optional are measured when installed, and named as skipped otherwise):
    velmora      PriorityQueue.push(p, item) / pop()
    heapq        heappush(h, (p, count, item)) / heappop(h)[2], the documented idiom
    heapx        heapx.push(h, (p, count, item)) / heapx.pop(h)[2], the same idiom (optional)
    iheap        iheap.IndexedHeap: items[heap.push(p)] = item / items.pop(heap.pop()[0]),
                 the items kept in a dict by handle (optional; its native core only)
    queue.PQ     queue.PriorityQueue.put_nowait((p, count, item)) / get_nowait()[2]
    SortedList   sortedcontainers.SortedList.add((p, count, item)) / pop(0)[2] (optional)
    floor        list.append(item) / list.pop(): two of the cheapest calls Python has

Workloads (n entries queued first, then pairs):
    random       uniform signed 32-bit priorities
    ascending    every push above every priority present
    descending   every push at or below the lowest present
    constant     one priority for everything
    dijkstra     pop the lowest d, push d + a small random step

Then the memory per queued entry (resident size of a child process holding 10^6 entries),
threaded throughput (1, 2, 4, 8 threads on one shared queue and on one queue per thread), and
one thread using a queue while another runs a pure-Python loop. In the threaded cases the
peers other than velmora and queue.PQ hold a threading.Lock around each call, as code that
shares them between threads must. Push and pop each count as one operation there.

    python3 bench/compare.py                      # full run, several minutes
    python3 bench/compare.py --quick              # under a minute, for CI
    python3 bench/compare.py --markdown out.md --plot out.png

The garbage collector is off while a cell is timed, as timeit does; that spares the tuple
idioms their collections, so the ratios here understate this queue's lead rather than inflate
it.
"""

from __future__ import annotations

import argparse
import bisect
import ctypes
import datetime
import gc
import heapq
import importlib.metadata
import itertools
import os
import platform
import queue as stdqueue
import random
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Callable

import velmora_native

# Optional peers: each is measured when it is installed; SKIPPED says why one is not.
SKIPPED: list[str] = []
try:
    from sortedcontainers import SortedList
except ImportError:
    SortedList = None
    SKIPPED.append("SortedList (sortedcontainers is not installed)")
try:
    import heapx
except ImportError:
    heapx = None
    SKIPPED.append("heapx (not installed)")
try:
    import iheap
except ImportError:
    iheap = None
    SKIPPED.append("iheap (not installed)")
else:
    if not iheap.NATIVE:  # its pure-Python stand-in core is not what a user installs it for
        iheap = None
        SKIPPED.append("iheap (no native core for this interpreter)")

ITEM = object()
WORKLOADS = ("random", "ascending", "descending", "constant", "dijkstra")
TITLES = {
    "random": "random priorities",
    "ascending": "each push above all present",
    "descending": "each push at or below the lowest",
    "constant": "one priority for all",
    "dijkstra": "Dijkstra-like: pop d, push d + step",
}
I32_MIN, I32_MAX = -(2**31), 2**31 - 1

# ---------------------------------------------------------------------------------------------
# Workload data: the n priorities queued before the pairs, and the priorities of the pairs.


def fill_and_pushes(
    workload: str, n: int, pairs: int, rng: random.Random
) -> tuple[list[int], list[int]]:
    """Returns the priorities to queue first and one priority per pair (for dijkstra: the steps)."""
    if workload == "random":
        return [rng.randint(I32_MIN, I32_MAX) for _ in range(n)], [
            rng.randint(I32_MIN, I32_MAX) for _ in range(pairs)
        ]
    if workload == "ascending":
        return list(range(n)), list(range(n, n + pairs))
    if workload == "descending":
        return list(range(n)), list(range(-1, -pairs - 1, -1))
    if workload == "constant":
        return [0] * n, [0] * pairs
    if workload == "dijkstra":
        return [rng.randrange(1 << 20) for _ in range(n)], [
            rng.randrange(1024) for _ in range(pairs)
        ]
    raise ValueError(workload)


# ---------------------------------------------------------------------------------------------
# Peers. Each peer has a `make(fill)` that builds a queue holding the fill (untimed) and a
# `run(state, pushes)` that does the pairs and returns the elapsed nanoseconds. The loops are
# written alike on purpose: bound methods in locals, one pass over a prepared list.


def with_room(lst: list) -> list:
    """Leaves `lst` its over-allocation, so that the first timed append does not pay for a
    reallocation (for a list made to size, 8 MB copied at 10^6 entries)."""
    lst.append(None)
    lst.pop()
    return lst


def dict_with_room(d: dict) -> dict:
    """Takes each entry of `d` out and puts it back until its table has been rebuilt once, as
    it is in a queue that has run a while: from then on it has room for at least as many more
    insertions as it holds entries, so that a short timed stretch does not pay for one rebuild
    of the whole table (60 ms at 10^6 entries) that a queue meets once in 10^6 pushes or more."""
    size = sys.getsizeof(d)
    for k in itertools.islice(itertools.cycle(list(d)), 3 * len(d) + 8):
        d[k] = d.pop(k)
        if sys.getsizeof(d) != size:
            break
    return d


def velmora_make(fill):
    q = velmora_native.PriorityQueue()
    push = q.push
    for p in sorted(fill, reverse=True):  # each at or below the lowest: no insertion cost
        push(p, p)
    return q


def velmora_run(q, pushes, dijkstra):
    push, pop, item = q.push, q.pop, ITEM
    if dijkstra:
        t0 = time.perf_counter_ns()
        for s in pushes:
            d = pop() + s
            push(d, d)
        return time.perf_counter_ns() - t0
    t0 = time.perf_counter_ns()
    for p in pushes:
        push(p, item)
        pop()
    return time.perf_counter_ns() - t0


def heapq_make(fill):
    h = [(p, k, p) for k, p in enumerate(fill)]
    heapq.heapify(h)
    return with_room(h), itertools.count(len(fill)).__next__


def heapq_run(state, pushes, dijkstra):
    h, count = state
    push, pop, item = heapq.heappush, heapq.heappop, ITEM
    if dijkstra:
        t0 = time.perf_counter_ns()
        for s in pushes:
            d = pop(h)[2] + s
            push(h, (d, count(), d))
        return time.perf_counter_ns() - t0
    t0 = time.perf_counter_ns()
    for p in pushes:
        push(h, (p, count(), item))
        pop(h)[2]
    return time.perf_counter_ns() - t0


def heapx_make(fill):
    h = [(p, k, p) for k, p in enumerate(fill)]
    heapx.heapify(h)
    return with_room(h), itertools.count(len(fill)).__next__


def heapx_run(state, pushes, dijkstra):
    h, count = state
    push, pop, item = heapx.push, heapx.pop, ITEM
    if dijkstra:
        t0 = time.perf_counter_ns()
        for s in pushes:
            d = pop(h)[2] + s
            push(h, (d, count(), d))
        return time.perf_counter_ns() - t0
    t0 = time.perf_counter_ns()
    for p in pushes:
        push(h, (p, count(), item))
        pop(h)[2]
    return time.perf_counter_ns() - t0


def iheap_make(fill):
    heap = iheap.IndexedHeap()
    items = dict_with_room(dict(zip(heap.push_many(fill), fill)))
    # push_many leaves the heap's own arrays full. One entry pushed below all the others and
    # popped again gives them the room that a heap which has run a while has, so that the first
    # timed push does not copy them (10 ms at 10^6 entries).
    heap.push(I32_MIN - 1)
    heap.pop()
    return heap, items


def iheap_run(state, pushes, dijkstra):
    heap, items = state
    push, pop, take, item = heap.push, heap.pop, items.pop, ITEM
    if dijkstra:
        t0 = time.perf_counter_ns()
        for s in pushes:
            d = take(pop()[0]) + s
            items[push(d)] = d
        return time.perf_counter_ns() - t0
    t0 = time.perf_counter_ns()
    for p in pushes:
        items[push(p)] = item
        take(pop()[0])
    return time.perf_counter_ns() - t0


def stdpq_make(fill):
    pq = stdqueue.PriorityQueue()
    h, count = heapq_make(fill)
    pq.queue = h
    return pq, count


def stdpq_run(state, pushes, dijkstra):
    pq, count = state
    put, get, item = pq.put_nowait, pq.get_nowait, ITEM
    if dijkstra:
        t0 = time.perf_counter_ns()
        for s in pushes:
            d = get()[2] + s
            put((d, count(), d))
        return time.perf_counter_ns() - t0
    t0 = time.perf_counter_ns()
    for p in pushes:
        put((p, count(), item))
        get()[2]
    return time.perf_counter_ns() - t0


def sorted_make(fill):
    return SortedList((p, k, p) for k, p in enumerate(fill)), itertools.count(len(fill)).__next__


def sorted_run(state, pushes, dijkstra):
    sl, count = state
    add, pop, item = sl.add, sl.pop, ITEM
    if dijkstra:
        t0 = time.perf_counter_ns()
        for s in pushes:
            d = pop(0)[2] + s
            add((d, count(), d))
        return time.perf_counter_ns() - t0
    t0 = time.perf_counter_ns()
    for p in pushes:
        add((p, count(), item))
        pop(0)[2]
    return time.perf_counter_ns() - t0


def floor_make(fill):
    return with_room(list(fill))


def floor_run(lst, pushes, dijkstra):
    append, pop, item = lst.append, lst.pop, ITEM
    t0 = time.perf_counter_ns()
    for _ in pushes:
        append(item)
        pop()
    return time.perf_counter_ns() - t0


PEERS: dict[str, tuple[Callable, Callable]] = {
    "velmora": (velmora_make, velmora_run),
    "heapq": (heapq_make, heapq_run),
}
if heapx is not None:
    PEERS["heapx"] = (heapx_make, heapx_run)
if iheap is not None:
    PEERS["iheap"] = (iheap_make, iheap_run)
PEERS["queue.PQ"] = (stdpq_make, stdpq_run)
if SortedList is not None:
    PEERS["SortedList"] = (sorted_make, sorted_run)
PEERS["floor"] = (floor_make, floor_run)

# ---------------------------------------------------------------------------------------------
# Single-thread cells.


def pairs_for(workload: str, n: int, quick: bool) -> int:
    """Pairs per round: enough to time well, few enough that insertions deep into a large
    array (random, ascending) stay within seconds, and few against n so that the random fill
    barely drifts toward high priorities while it is timed."""
    base = 4000 if quick else 20000
    if workload == "random" and n >= 10_000:
        return max(50, min(base, 10 * 10**6 // n))
    if workload == "ascending" and n >= 10_000:
        return max(20, min(base, 3 * 10**6 // n))
    return base


# Slices of a cell's pairs. The peers of a cell take turns slice by slice, so that a slow spell
# of this shared machine (they come and go within milliseconds here) falls on all of them
# alike, instead of on whichever peer happened to be running.
SLICES = 20


def slices_of(pushes: list[int]) -> list[list[int]]:
    bounds = [len(pushes) * k // SLICES for k in range(SLICES + 1)]
    return [pushes[a:b] for a, b in zip(bounds, bounds[1:]) if b > a]


def single_thread(sizes, rounds, quick, seed):
    cells = [(w, n) for n in sizes for w in WORKLOADS]
    data = {}
    for w, n in cells:
        rng = random.Random(f"{seed}-{w}-{n}")
        fill, pushes = fill_and_pushes(w, n, pairs_for(w, n, quick), rng)
        data[(w, n)] = fill, pushes, slices_of(pushes)
    samples: dict[tuple[str, int, str], list[float]] = {}
    for r in range(rounds):
        for w, n in cells:
            fill, pushes, parts = data[(w, n)]
            dijkstra = w == "dijkstra"
            # The floor pops no priority for a Dijkstra step to start from.
            names = [name for name in PEERS if not (name == "floor" and dijkstra)]
            states = {name: PEERS[name][0](fill) for name in names}
            elapsed = dict.fromkeys(names, 0)
            gc.collect()
            gc.disable()
            try:
                for k, part in enumerate(parts):
                    turn = (r + k) % len(names)  # rotate who goes first
                    for name in names[turn:] + names[:turn]:
                        elapsed[name] += PEERS[name][1](states[name], part, dijkstra)
            finally:
                gc.enable()
            for name in names:
                samples.setdefault((w, n, name), []).append(elapsed[name] / len(pushes))
            del states
        print(f"   round {r + 1}/{rounds} done", file=sys.stderr, flush=True)
    medians = {key: statistics.median(v) for key, v in samples.items()}
    # Within a round a peer and velmora ran interleaved, so the ratio of the two within a round
    # is steadier than the ratio of two medians when the machine's load shifts between rounds:
    # the ratios reported are the median of the per-round ratios.
    ratios = {
        (w, n, name): statistics.median(t / v for t, v in zip(times, samples[(w, n, "velmora")]))
        for (w, n, name), times in samples.items()
    }
    return medians, ratios


def bytes_moved(n: int, quick: bool, seed) -> list[int]:
    """Replays the random workload on a mirror of the sorted array: the bytes that each push
    moves (16 per entry behind its place)."""
    fill, pushes = fill_and_pushes(
        "random", n, pairs_for("random", n, quick), random.Random(f"{seed}-random-{n}")
    )
    mirror = sorted(-p for p in fill)  # ascending negated priorities: the lowest priority is last
    moved = []
    for p in pushes:
        moved.append(
            16 * (len(mirror) - bisect.bisect_right(mirror, -p))
        )  # entries of lower priority
        bisect.insort_right(mirror, -p)
        mirror.pop()
    return moved


def memmove_rate(moves: list[int], total: int) -> float:
    """Bytes per second of the same memmoves that the pushes make, each shifting the last
    `size` bytes of a `total`-byte array by one 16-byte entry, without the rest of a push."""
    buf = ctypes.create_string_buffer(total + 16)
    end = ctypes.addressof(buf) + total
    memmove, times = ctypes.memmove, []
    for _ in range(3):
        t0 = time.perf_counter_ns()
        for size in moves:
            memmove(end - size + 16, end - size, size)
        times.append(time.perf_counter_ns() - t0)
    return sum(moves) / statistics.median(times) * 1e9


# ---------------------------------------------------------------------------------------------
# Memory: resident size of a child process before and after it queues `count` entries.

MEMORY_CHILD = r"""
import gc, sys, heapq, itertools
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * {page}
peer, count = sys.argv[1], int(sys.argv[2])
item = object()
# Priorities from the top down: every push lands last, so filling costs no insertion work; the
# storage ends the same whatever the order. They are distinct ints beyond the small-int cache,
# made during the fill, as a caller's priorities would be.
top = 2**31 - 1
if peer == "SortedList":
    from sortedcontainers import SortedList
elif peer == "heapx":
    import heapx
elif peer == "iheap":
    import iheap
import velmora_native
gc.collect(); before = rss()
if peer == "velmora":
    q = velmora_native.PriorityQueue()
    for k in range(count):
        q.push(top - k, item)
elif peer == "heapq":
    q, c = [], itertools.count()
    for k in range(count):
        heapq.heappush(q, (top - k, next(c), item))
elif peer == "heapx":
    q, c = [], itertools.count()
    for k in range(count):
        heapx.push(q, (top - k, next(c), item))
elif peer == "iheap":
    q, items = iheap.IndexedHeap(), {}
    for k in range(count):
        items[q.push(top - k)] = item
elif peer == "SortedList":
    q, c = SortedList(), itertools.count()
    for k in range(count):
        q.add((top - k, next(c), item))
elif peer == "list":
    q = []
    for k in range(count):
        q.append(item)
gc.collect()
print((rss() - before) / count)
"""


def memory_per_entry(count: int) -> dict[str, float]:
    code = MEMORY_CHILD.replace("{page}", str(os.sysconf("SC_PAGE_SIZE")))
    peers = [p for p in PEERS if p not in ("queue.PQ", "floor")] + ["list"]
    result = {}
    for peer in peers:
        out = subprocess.run(
            [sys.executable, "-c", code, peer, str(count)],
            capture_output=True,
            text=True,
            check=True,
        )
        result[peer] = float(out.stdout)
    return result


# ---------------------------------------------------------------------------------------------
# Threads.


def thread_ops(kind: str, threads: int, shared: bool, pairs: int, fill_n: int = 1000) -> float:
    """Total operations per second of `threads` threads, each doing `pairs` push+pop pairs."""
    rng = random.Random(7)
    fill = [rng.randint(I32_MIN, I32_MAX) for _ in range(fill_n)]
    pushes = [rng.randint(I32_MIN, I32_MAX) for _ in range(pairs)]

    def make():
        if kind == "velmora":
            return velmora_make(fill)
        if kind == "queue.PQ":
            return stdpq_make(fill)
        if kind == "heapx+Lock":
            return heapx_make(fill), threading.Lock()
        if kind == "iheap+Lock":
            return iheap_make(fill), threading.Lock()
        return heapq_make(fill), threading.Lock()

    def worker(state, barrier):
        barrier.wait()
        if kind == "velmora":
            push, pop, item = state.push, state.pop, ITEM
            for p in pushes:
                push(p, item)
                pop()
        elif kind == "queue.PQ":
            pq, count = state
            put, get, item = pq.put_nowait, pq.get_nowait, ITEM
            for p in pushes:
                put((p, count(), item))
                get()
        elif kind == "heapx+Lock":
            (h, count), lock = state
            push, pop, item = heapx.push, heapx.pop, ITEM
            for p in pushes:
                with lock:
                    push(h, (p, count(), item))
                with lock:
                    pop(h)
        elif kind == "iheap+Lock":
            # The lock keeps a popped handle from being reused by another thread's push before
            # its item is taken out of the dict.
            (heap, items), lock = state
            push, pop, take, item = heap.push, heap.pop, items.pop, ITEM
            for p in pushes:
                with lock:
                    items[push(p)] = item
                with lock:
                    take(pop()[0])
        else:
            (h, count), lock = state
            push, pop, item = heapq.heappush, heapq.heappop, ITEM
            for p in pushes:
                with lock:
                    push(h, (p, count(), item))
                with lock:
                    pop(h)

    one = make() if shared else None
    barrier = threading.Barrier(threads + 1)
    workers = [
        threading.Thread(target=worker, args=(one if shared else make(), barrier))
        for _ in range(threads)
    ]
    for t in workers:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in workers:
        t.join()
    elapsed = time.perf_counter() - t0
    return 2 * pairs * threads / elapsed


# The peers of the threaded cases: velmora and queue.PQ lock by themselves, the others are
# used under a threading.Lock.
THREAD_KINDS = (
    ["velmora", "queue.PQ", "heapq+Lock"]
    + (["heapx+Lock"] if heapx is not None else [])
    + (["iheap+Lock"] if iheap is not None else [])
)


def threaded(counts, pairs, rounds):
    kinds = THREAD_KINDS
    samples: dict[tuple[str, bool, int], list[float]] = {}
    for _ in range(rounds):
        for threads in counts:
            for shared in (True, False):
                for kind in kinds:
                    samples.setdefault((kind, shared, threads), []).append(
                        thread_ops(kind, threads, shared, pairs)
                    )
    return {k: statistics.median(v) for k, v in samples.items()}


def busy_neighbours(seconds: float, rounds: int) -> dict[str, dict[str, float]]:
    """busy_neighbour for every threaded peer at the default switch interval and at 0.1 ms:
    the median of `rounds` stretches each, the peers taking turns stretch by stretch."""
    result = {}
    for label, interval in (
        (f"default ({sys.getswitchinterval() * 1000:g} ms)", None),
        ("0.1 ms", 0.0001),
    ):
        samples: dict[str, list[float]] = {k: [] for k in THREAD_KINDS}
        names = list(samples)
        for r in range(rounds):
            turn = r % len(names)
            for kind in names[turn:] + names[:turn]:
                samples[kind].append(busy_neighbour(kind, seconds, interval))
        result[label] = {k: statistics.median(v) for k, v in samples.items()}
    return result


def busy_neighbour(kind: str, seconds: float, switch_interval: float | None) -> float:
    """Operations per second of one thread using a queue while another thread runs a pure-
    Python loop."""
    stop = False

    def busy():
        x = 0
        while not stop:
            x += 1

    old_interval = sys.getswitchinterval()
    if switch_interval is not None:
        sys.setswitchinterval(switch_interval)
    neighbour = threading.Thread(target=busy)
    neighbour.start()
    try:
        lock, count = threading.Lock(), itertools.count().__next__
        if kind == "velmora":
            q = velmora_native.PriorityQueue()
            push, pop = q.push, q.pop
        elif kind == "queue.PQ":
            pq = stdqueue.PriorityQueue()

            def push(p, item):
                pq.put_nowait((p, count(), item))

            def pop():
                return pq.get_nowait()[2]
        elif kind == "heapx+Lock":
            h = []

            def push(p, item):
                with lock:
                    heapx.push(h, (p, count(), item))

            def pop():
                with lock:
                    return heapx.pop(h)[2]
        elif kind == "iheap+Lock":
            heap, items = iheap.IndexedHeap(), {}

            def push(p, item):
                with lock:
                    items[heap.push(p)] = item

            def pop():
                with lock:
                    return items.pop(heap.pop()[0])
        else:
            h = []

            def push(p, item):
                with lock:
                    heapq.heappush(h, (p, count(), item))

            def pop():
                with lock:
                    return heapq.heappop(h)[2]

        clock, item, ops = time.perf_counter, ITEM, 0
        t0 = clock()
        deadline = t0 + seconds
        while clock() < deadline:
            for _ in range(8):
                push(5, item)
                pop()
            ops += 16
        elapsed = clock() - t0
    finally:
        stop = True
        neighbour.join()
        sys.setswitchinterval(old_interval)
    return ops / elapsed


# ---------------------------------------------------------------------------------------------
# Report.


def machine() -> dict[str, str]:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cpu": cpu,
        "cores": f"{os.cpu_count()} logical, {usable} usable",
        "python": (
            f"{platform.python_implementation()} {platform.python_version()} ({sys.executable})"
        ),
        "system": f"{platform.system()} {platform.release()} {platform.machine()}",
        "switch interval": f"{sys.getswitchinterval() * 1000:g} ms",
        "packages": ", ".join(versions()),
        "load average at the start": load_average(),
    }


def versions() -> list[str]:
    """The installed versions of this module and of the optional peers measured."""
    names = ["velmora_native", "heapx", "iheap", "sortedcontainers"]
    found = []
    for name in names:
        try:
            found.append(f"{name} {importlib.metadata.version(name)}")
        except importlib.metadata.PackageNotFoundError:
            pass
    return found


def load_average() -> str:
    try:
        return " / ".join(f"{v:.2f}" for v in os.getloadavg()) + " (1 / 5 / 15 min)"
    except OSError:
        return "unknown"


def fmt_ns(v: float) -> str:
    return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"


def fmt_ratio(r: float) -> str:
    return f"{r:.1f}×" if r >= 1 else f"1/{1 / r:.1f}×"


# The goals this queue is tuned to on CPython 3.11: (workload, n, peer, minimum ratio).
TARGETS = [
    ("random", 10, "heapq", 2.0),
    ("random", 1000, "heapq", 3.0),
    ("constant", 1000, "heapq", 3.5),
    ("descending", 100_000, "heapq", 6.0),
    ("random", 1000, "queue.PQ", 12.0),
    ("descending", 100_000, "queue.PQ", 20.0),
]


def report(args, info, single, ratios, sizes, moved, memory, threads, busy) -> str:
    out = ["# velmora_native benchmark", ""]
    out += ["| machine | |", "|---|---|"] + [f"| {k} | {v} |" for k, v in info.items()]
    out += [
        "",
        f"Mode: {'quick' if args.quick else 'full'}, median of {args.rounds} interleaved rounds.",
        "",
    ]
    if SKIPPED:
        out += ["Not measured: " + "; ".join(SKIPPED) + ".", ""]

    peers = [p for p in PEERS if p != "velmora"]
    out += ["## ns per push+pop pair (a single operation is half of it)", ""]
    out += [
        "Medians of the rounds. Ratios are the peer's time over velmora's (the median of the",
        "per-round ratios, each from two interleaved runs): above 1× velmora is faster.",
        "",
    ]
    head = "| workload | n | velmora | " + " | ".join(f"{p} | ×" for p in peers) + " |"
    out += [head, "|---|---:|---:|" + "---:|---:|" * len(peers)]
    for w in WORKLOADS:
        for n in sizes:
            ours = single[(w, n, "velmora")]
            row = f"| {w} | {n:,} | {fmt_ns(ours)} |"
            for p in peers:
                theirs = single.get((w, n, p))
                row += (
                    " – | – |"
                    if theirs is None
                    else f" {fmt_ns(theirs)} | {fmt_ratio(ratios[(w, n, p)])} |"
                )
            out.append(row)
    out.append("")

    rivals = [p for p in peers if p != "floor"]
    out += ["## Crossover: the smallest n measured at which a peer is faster", ""]
    out += ["| workload | " + " | ".join(rivals) + " |", "|---|" + "---:|" * len(rivals)]
    for w in WORKLOADS:
        cells = []
        for p in rivals:
            lost = [n for n in sizes if ratios[(w, n, p)] < 1]
            cells.append(f"{lost[0]:,}" if lost else "none")
        out.append(f"| {w} | " + " | ".join(cells) + " |")
    out += ["", f'"none": this queue was faster at every n measured, up to {sizes[-1]:,}.', ""]

    if moved:
        out += ["## Random pushes into a large queue: the memmove", ""]
        out += [
            "Each push past the lowest priority is a binary search plus one memmove of the",
            "entries behind its place. Bytes moved per push come from replaying the workload;",
            "the reference rate is that of the very same memmoves, one per push, made through",
            "ctypes on an array of the same size.",
            "",
        ]
        out += [
            "| n | bytes moved per push | velmora ns per pair | achieved GB/s "
            "| memmove alone GB/s |",
            "|---:|---:|---:|---:|---:|",
        ]
        for n, (per_push, ref) in moved.items():
            ns = single[("random", n, "velmora")]
            rates = f"{per_push / ns:.1f} | {ref / 1e9:.1f}"
            out.append(f"| {n:,} | {per_push:,.0f} | {fmt_ns(ns)} | {rates} |")
        out.append("")

    out += [
        f"## Memory per queued entry ({args.memory_entries:,} entries, "
        "resident size of a child process)",
        "",
    ]
    out += ["| peer | bytes per entry |", "|---|---:|"]
    out += [f"| {k} | {v:.1f} |" for k, v in memory.items()]
    out += ["", "`list` is a plain list of one repeated object: the pointer alone.", ""]

    kinds = THREAD_KINDS
    out += ["## Threads: total operations per second (M ops/s), queue of 1,000 entries", ""]
    out += [
        "Each thread does push+pop pairs with random priorities; a push and a pop each count as",
        "one operation. `+Lock`: the peer is used under a `threading.Lock`, taken for each call.",
        "",
    ]
    out += ["| threads | layout | " + " | ".join(kinds) + " |", "|---:|---|" + "---:|" * len(kinds)]
    for count in args.threads:
        for shared in (True, False):
            layout = "one shared queue" if shared else "one queue per thread"
            out.append(
                f"| {count} | {layout} | "
                + " | ".join(f"{threads[(k, shared, count)] / 1e6:.2f}" for k in kinds)
                + " |"
            )
    out.append("")

    out += ["## One thread using a queue while another thread runs a pure-Python loop (ops/s)", ""]
    out += ["| switch interval | " + " | ".join(kinds) + " |", "|---|" + "---:|" * len(kinds)]
    for label, values in busy.items():
        out.append(f"| {label} | " + " | ".join(f"{values[k]:,.0f}" for k in kinds) + " |")
    out.append(
        "| no neighbour (1 thread, shared queue, above) | "
        + " | ".join(f"{threads[(k, True, 1)]:,.0f}" for k in kinds)
        + " |"
    )
    out.append("")

    out += ["## Goals (CPython 3.11)", ""]
    if args.quick:
        out += [
            "Quick mode: short rounds, in which the random fill drifts less than in a full run;",
            "these ratios are indicative only, and the goals are judged on a full run.",
            "",
        ]
    out += ["| case | ratio | goal | met |", "|---|---:|---:|---|"]
    for w, n, p, goal in TARGETS:
        if (w, n, "velmora") in single and (w, n, p) in single:
            ratio = ratios[(w, n, p)]
            met = "yes" if ratio >= goal else "NO"
            out.append(f"| {w} n={n:,} vs {p} | {ratio:.1f}× | {goal}× | {met} |")
    out.append("")
    return "\n".join(out)


# One colour and marker per peer in every panel of the plot; a "+Lock" kind takes its peer's.
STYLES = {
    "velmora": ("tab:red", "o", "-"),
    "heapq": ("tab:blue", "s", "--"),
    "heapx": ("tab:green", "v", "--"),
    "iheap": ("tab:purple", "P", "-."),
    "queue.PQ": ("tab:orange", "^", ":"),
    "SortedList": ("tab:brown", "d", "-."),
    "floor": ("tab:gray", "x", "-"),
}


def style(kind: str) -> tuple[str, str, str]:
    return STYLES.get(kind.removesuffix("+Lock"), ("black", "o", "-"))


def plot(path, single, sizes, threads, thread_counts, busy):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot", file=sys.stderr)
        return False
    fig, grid = plt.subplots(3, 3, figsize=(15, 14))
    axes = list(grid.flat)
    for ax, w in zip(axes, WORKLOADS):
        for peer in PEERS:
            ys = [single.get((w, n, peer)) for n in sizes]
            if all(y is not None for y in ys):
                colour, marker, line = style(peer)
                ax.plot(
                    sizes,
                    ys,
                    color=colour,
                    marker=marker,
                    linestyle=line,
                    label=peer,
                    linewidth=2.5 if peer == "velmora" else 1.2,
                )
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(f"one thread, {w}\n{TITLES[w]}")
        ax.set_xlabel("entries queued (n)")
        ax.set_ylabel("ns per push+pop pair (lower is better)")
        ax.grid(True, which="both", alpha=0.3)
    low = min(ax.get_ylim()[0] for ax in axes[:5])
    high = max(ax.get_ylim()[1] for ax in axes[:5])
    for ax in axes[:5]:
        ax.set_ylim(low, high)
    legend = axes[5]
    legend.axis("off")
    legend.legend(
        *axes[0].get_legend_handles_labels(),
        loc="center",
        fontsize="large",
        title="peers (threaded panels: +Lock\nexcept velmora and queue.PQ)",
    )

    for ax, shared in zip(axes[6:8], (True, False)):
        for kind in THREAD_KINDS:
            colour, marker, line = style(kind)
            ax.plot(
                thread_counts,
                [threads[(kind, shared, c)] / 1e6 for c in thread_counts],
                color=colour,
                marker=marker,
                linestyle=line,
                label=kind,
                linewidth=2.5 if kind == "velmora" else 1.2,
            )
        ax.set_xscale("log", base=2)
        ax.set_xticks(thread_counts, [str(c) for c in thread_counts])
        ax.set_yscale("log")
        ax.set_title("threads: one shared queue" if shared else "threads: one queue per thread")
        ax.set_xlabel("threads")
        ax.set_ylabel("total M operations/s (higher is better)")
        ax.grid(True, which="both", alpha=0.3)
    low = min(ax.get_ylim()[0] for ax in axes[6:8])
    high = max(ax.get_ylim()[1] for ax in axes[6:8])
    for ax in axes[6:8]:
        ax.set_ylim(low, high)

    ax = axes[8]
    groups = {"no neighbour": {k: threads[(k, True, 1)] for k in THREAD_KINDS}}
    groups.update({f"neighbour,\n{label}": values for label, values in busy.items()})
    width = 0.8 / len(THREAD_KINDS)
    for i, kind in enumerate(THREAD_KINDS):
        xs = [g + (i - (len(THREAD_KINDS) - 1) / 2) * width for g in range(len(groups))]
        ax.bar(
            xs,
            [values[kind] / 1e6 for values in groups.values()],
            width,
            color=style(kind)[0],
            label=kind,
        )
    ax.set_xticks(range(len(groups)), list(groups))
    ax.set_yscale("log")
    ax.set_ylim(top=ax.get_ylim()[1] * 30)  # room for the legend above the bars
    ax.set_title("one thread, beside a pure-Python busy loop")
    ax.set_ylabel("M operations/s (higher is better)")
    ax.grid(True, axis="y", which="both", alpha=0.3)
    ax.legend(fontsize="small", ncol=3, loc="upper center")

    fig.suptitle(f"velmora_native against its peers, CPython {platform.python_version()}")
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(path, dpi=90)
    return True


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a short run (under a minute) for CI")
    parser.add_argument(
        "--rounds", type=int, help="interleaved rounds per cell (at least 5; 7 in a full run)"
    )
    parser.add_argument("--markdown", help="also write the report to this file")
    parser.add_argument("--plot", help="write the PNG plot here (needs matplotlib)")
    parser.add_argument("--seed", default="velmora", help="seed of the workload data")
    args = parser.parse_args()
    args.rounds = max(5, args.rounds or (5 if args.quick else 7))
    sizes = [10, 1000, 100_000] if args.quick else [10, 1000, 10_000, 100_000, 1_000_000]
    args.threads = [1, 2, 4] if args.quick else [1, 2, 4, 8]
    args.memory_entries = 100_000 if args.quick else 1_000_000
    thread_pairs = 5000 if args.quick else 20_000
    busy_seconds, busy_rounds = (0.5, 1) if args.quick else (1.0, 3)

    info = machine()
    started = time.perf_counter()
    print("== single thread", file=sys.stderr, flush=True)
    single, ratios = single_thread(sizes, args.rounds, args.quick, args.seed)
    moved = {}
    for n in (s for s in sizes if s >= 10_000):
        moves = bytes_moved(n, args.quick, args.seed)
        moved[n] = (sum(moves) / len(moves), memmove_rate(moves, 16 * n))
    print("== memory", file=sys.stderr, flush=True)
    memory = memory_per_entry(args.memory_entries)
    print("== threads", file=sys.stderr, flush=True)
    threads = threaded(args.threads, thread_pairs, 1 if args.quick else 3)
    print("== busy neighbour", file=sys.stderr, flush=True)
    busy = busy_neighbours(busy_seconds, busy_rounds)

    info["load average at the end"] = load_average()
    text = report(args, info, single, ratios, sizes, moved, memory, threads, busy)
    text += f"\nTotal time of this run: {time.perf_counter() - started:.0f} s.\n"
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)
    for note in SKIPPED:
        print(f"not measured: {note}", file=sys.stderr)
    if args.plot and plot(args.plot, single, sizes, threads, args.threads, busy):
        print(f"plot written to {args.plot}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
