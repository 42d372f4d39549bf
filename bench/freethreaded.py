"""The cases of the free-threaded run set, timed in one worker process of the interpreter under
test (free-threaded 3.14t, or the GIL 3.14 built from the same tree to compare with).

Every case runs the hold model on queues of 1,000 entries (pop the lowest p, push it back at p
plus a random delay), so that a queue keeps its size and shape however long a case runs, on
either interpreter and at any thread count. Each case runs for a fixed time rather than a fixed
number of pairs, since the two interpreters and the thread counts differ in speed a
hundredfold; its figure is the pairs per second of all its threads together:

    alone       the main thread, no other thread running
    busy        the main thread beside a neighbour that spins in a pure-Python loop
    shared      1 to 8 threads on one queue
    own         1 to 8 threads, each on a queue of its own

The peers: this queue, queue.PriorityQueue, and heapq's tuple idiom under a threading.Lock taken
for each call, as code that shares it between threads must.
"""

from __future__ import annotations

import contextlib
import gc
import heapq
import sys
import threading
import time

from peers import PEERS, in_turn, tuple_heap
from threads import busy_thread
from workloads import Steady

KINDS = ["velmora", "queue.PQ", "heapq+Lock"]
ENTRIES = 1000
CHUNK = 100  # pairs between two looks at the clock: a few µs even on the slowest case
clock = time.perf_counter


def locked_heap_run(state, part, hold):
    """heapq's hold pairs under a lock taken for each call; the time is not needed."""
    (h, count), lock = state
    push, pop = heapq.heappush, heapq.heappop
    for s in part:
        with lock:
            d = pop(h)[2] + s
        with lock:
            push(h, (d, count(), d))
    return 0


# kind: (make the queue from its fill, run hold pairs on it); velmora and queue.PQ lock by
# themselves, so their runs are the single-thread cells' own.
CASE_PEERS = {
    "velmora": (PEERS["velmora"][0], PEERS["velmora"][1]),
    "queue.PQ": (PEERS["queue.PQ"][0], PEERS["queue.PQ"][1]),
    "heapq+Lock": (
        lambda fill: (tuple_heap(fill, heapq.heapify), threading.Lock()),
        locked_heap_run,
    ),
}


def pairs_until(run, state, increments, seconds: float) -> int:
    """Hold pairs on `state` until `seconds` have passed; how many were done."""
    done = 0
    deadline = clock() + seconds
    while clock() < deadline:
        run(state, increments, True)
        done += len(increments)
    return done


def case(kind: str, layout: str, threads: int, seconds: float, cell: Steady) -> float:
    """Pairs per second of one case: `layout` alone, busy, shared or own."""
    make, run = CASE_PEERS[kind]
    increments = cell.pushes()
    states = [make(cell.fill) for _ in range(threads if layout == "own" else 1)]
    for state in states:  # warm up: one untimed chunk
        run(state, increments, True)
    gc.collect()
    if layout in ("alone", "busy"):
        with busy_thread(None) if layout == "busy" else contextlib.nullcontext():
            t0 = clock()
            done = pairs_until(run, states[0], increments, seconds)
            return done / (clock() - t0)
    counts = [0] * threads
    barrier = threading.Barrier(threads + 1)

    def worker(k):
        barrier.wait()
        counts[k] = pairs_until(run, states[k % len(states)], increments, seconds)

    workers = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
    for t in workers:
        t.start()
    barrier.wait()
    t0 = clock()
    for t in workers:
        t.join()
    return sum(counts) / (clock() - t0)


def cases(counts, seconds: float, seed: str, first: int) -> dict[str, list[float]]:
    """{"alone|kind", "busy|5ms|kind", "threads|shared|count|kind", "threads|own|count|kind":
    [pairs per second]}, one run of each, the kinds taking turns from kind `first`."""
    plan = [("alone", 1, "alone"), ("busy", 1, "busy|5ms")]
    for layout in ("shared", "own"):
        plan += [(layout, c, f"threads|{layout}|{c}") for c in counts]
    out: dict[str, list[float]] = {}
    for layout, threads, head in plan:
        cell = Steady("hold", ENTRIES, CHUNK, f"{seed}-{head}")
        for kind in in_turn(KINDS, first):
            out[f"{head}|{kind}"] = [case(kind, layout, threads, seconds, cell)]
        print(f"   {head}", file=sys.stderr, flush=True)
    return out


def gil_state() -> dict:
    """Whether this interpreter is a free-threaded build, and whether its GIL is on now."""
    import sysconfig

    enabled = getattr(sys, "_is_gil_enabled", lambda: True)()
    return {
        "free-threaded build": bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
        "GIL enabled": enabled,
        "version": sys.version.split()[0],
        "executable": sys.executable,
    }
