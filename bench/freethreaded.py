"""The cases of the free-threaded run set, timed in one worker process of the interpreter under
test (free-threaded 3.14t, or the GIL 3.14 built from the same tree to compare with).

Every case runs on queues of 1,000 entries, under one of two workloads of workloads.py, both
of which keep a queue's size and shape however long a case runs, on either interpreter and at
any thread count:

    hold        pop the lowest p, push it back at p plus a random delay: each push lands at a
                random rank, and moves half the queue on average
    descending  push a priority at or below the lowest present and pop it again: nothing moves
                (with threads sharing a queue, a push may land above the few that other
                threads have pushed and not yet popped, never into the fill)

Each case runs for a fixed time rather than a fixed number of pairs, since the two interpreters
and the thread counts differ in speed a hundredfold; its figure is the pairs per second of all
its threads together:

    alone       the main thread, no other thread running
    busy        the main thread beside a neighbour that spins in a pure-Python loop
    shared      1 to 8 threads on one queue
    own         1 to 8 threads, each on a queue of its own

Each thread of the shared and own cases runs pinned to a core of its own, taken in turn from
the cores the process may run on (a taskset gives them), so a case of more threads than cores
shares cores. The hold model runs every case; the descending workload runs alone, busy and
every count of threads sharing one queue. bench/scaling.py sets the shared cases beside the
ceiling of the same store and lock without Python. The peers: this queue,
queue.PriorityQueue, and heapq's tuple idiom under a threading.Lock taken for each call, as code
that shares it between threads must.
"""

from __future__ import annotations

import contextlib
import gc
import heapq
import os
import sys
import threading
import time

from peers import ITEM, PEERS, in_turn, tuple_heap
from threads import busy_thread
from workloads import Steady

KINDS = ["velmora", "queue.PQ", "heapq+Lock"]
ENTRIES = 1000
CHUNK = 100  # pairs between two looks at the clock: a few µs even on the slowest case
clock = time.perf_counter


def locked_heap_run(state, part, hold):
    """heapq's pairs under a lock taken for each call, as the tuple idiom's run in peers.py does
    them; the time is not needed."""
    (h, count), lock = state
    push, pop = heapq.heappush, heapq.heappop
    if hold:
        for s in part:
            with lock:
                d = pop(h)[2] + s
            with lock:
                push(h, (d, count(), d))
        return 0
    item = ITEM
    for p in part:
        with lock:
            push(h, (p, count(), item))
        with lock:
            pop(h)[2]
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


def pairs_until(run, state, numbers, hold: bool, seconds: float) -> int:
    """Pairs on `state` until `seconds` have passed; how many were done. Under descending the
    same priorities serve every chunk: each pushed entry is popped again at once, so the
    lowest present stays the fill's and each of them stays below it."""
    done = 0
    deadline = clock() + seconds
    while clock() < deadline:
        run(state, numbers, hold)
        done += len(numbers)
    return done


def case(kind: str, layout: str, threads: int, seconds: float, cell: Steady) -> float:
    """Pairs per second of one case: `layout` alone, busy, shared or own."""
    make, run = CASE_PEERS[kind]
    numbers, hold = cell.pushes(), cell.workload == "hold"
    states = [make(cell.fill) for _ in range(threads if layout == "own" else 1)]
    for state in states:  # warm up: one untimed chunk
        run(state, numbers, hold)
    gc.collect()
    if layout in ("alone", "busy"):
        with busy_thread(None) if layout == "busy" else contextlib.nullcontext():
            t0 = clock()
            done = pairs_until(run, states[0], numbers, hold, seconds)
            return done / (clock() - t0)
    counts = [0] * threads
    barrier = threading.Barrier(threads + 1)
    cores = sorted(os.sched_getaffinity(0))

    def worker(k):
        # A core of its own, where the process has one to give: unpinned, the figure of 2 threads
        # on one queue varies about 2× with which two cores they land on, since one cache line
        # takes 91 to 630 ns to go round between two cores of the machine measured.
        os.sched_setaffinity(0, {cores[k % len(cores)]})
        barrier.wait()
        counts[k] = pairs_until(run, states[k % len(states)], numbers, hold, seconds)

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
    [pairs per second]} under hold, and the same keys behind "descending|" for the cases the
    descending workload runs; one run of each, the kinds taking turns from kind `first`."""
    plan = [("hold", "alone", 1, "alone"), ("hold", "busy", 1, "busy|5ms")]
    for layout in ("shared", "own"):
        plan += [("hold", layout, c, f"threads|{layout}|{c}") for c in counts]
    plan += [
        ("descending", "alone", 1, "alone"),
        ("descending", "busy", 1, "busy|5ms"),
    ]
    plan += [("descending", "shared", c, f"threads|shared|{c}") for c in counts]
    out: dict[str, list[float]] = {}
    for workload, layout, threads, head in plan:
        head = head if workload == "hold" else f"{workload}|{head}"
        cell = Steady(workload, ENTRIES, CHUNK, f"{seed}-{head}")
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
