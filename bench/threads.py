"""Threads sharing the machine with a queue: throughput from 1 to 8 threads, and one thread
beside a neighbour that runs a pure-Python loop.

In both, the peers other than velmora and queue.PQ hold a threading.Lock around each call, as
code that shares them between threads must. Push and pop each count as one operation.
"""

from __future__ import annotations

import contextlib
import heapq
import itertools
import queue as stdqueue
import random
import sys
import threading
import time
from collections.abc import Iterator

from peers import (
    ITEM,
    heapx,
    iheap,
    iheap_make,
    in_turn,
    stdpq_make,
    tuple_heap,
    velmora_make,
)
from workloads import I32_MAX, I32_MIN

import velmora_native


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
        if kind == "iheap+Lock":
            return iheap_make(fill), threading.Lock()
        heapify = heapx.heapify if kind == "heapx+Lock" else heapq.heapify
        return tuple_heap(fill, heapify), threading.Lock()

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
            (push, pop), item = HEAP_FUNCTIONS[kind], ITEM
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


# The push and pop of the tuple idioms under a lock.
HEAP_FUNCTIONS = {"heapq+Lock": (heapq.heappush, heapq.heappop)}
if heapx is not None:
    HEAP_FUNCTIONS["heapx+Lock"] = (heapx.push, heapx.pop)

# The peers of the threaded cases: velmora and queue.PQ lock by themselves, the others are
# used under a threading.Lock.
THREAD_KINDS = (
    ["velmora", "queue.PQ", "heapq+Lock"]
    + (["heapx+Lock"] if heapx is not None else [])
    + (["iheap+Lock"] if iheap is not None else [])
)


def threaded(counts, pairs, rounds, first) -> dict[str, list[float]]:
    """{"threads|shared|count|kind": ops/s per round}, the kinds taking turns in each round,
    starting at kind `first`."""
    samples: dict[str, list[float]] = {}
    for r in range(rounds):
        for threads in counts:
            for shared in (True, False):
                for kind in in_turn(THREAD_KINDS, first + r):
                    key = f"threads|{'shared' if shared else 'own'}|{threads}|{kind}"
                    samples.setdefault(key, []).append(thread_ops(kind, threads, shared, pairs))
    return samples


# The switch intervals of the busy-neighbour case: the default and a short one.
INTERVALS = {"5ms": None, "0.1ms": 0.0001}


def busy_neighbours(seconds: float, rounds: int, first: int) -> dict[str, list[float]]:
    """{"busy|interval|kind": ops/s per stretch}: busy_neighbour for every threaded peer at the
    default switch interval and at 0.1 ms, the peers taking turns stretch by stretch, starting
    at kind `first`."""
    samples: dict[str, list[float]] = {}
    for label, interval in INTERVALS.items():
        for r in range(rounds):
            for kind in in_turn(THREAD_KINDS, first + r):
                samples.setdefault(f"busy|{label}|{kind}", []).append(
                    busy_neighbour(kind, seconds, interval)
                )
    return samples


def busy_neighbour(kind: str, seconds: float, switch_interval: float | None) -> float:
    """Operations per second of one thread using a queue while another thread runs a pure-
    Python loop."""
    with busy_thread(switch_interval):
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
            hpush, hpop = HEAP_FUNCTIONS[kind]

            def push(p, item):
                with lock:
                    hpush(h, (p, count(), item))

            def pop():
                with lock:
                    return hpop(h)[2]

        clock, item, ops = time.perf_counter, ITEM, 0
        t0 = clock()
        deadline = t0 + seconds
        while clock() < deadline:
            for _ in range(8):
                push(5, item)
                pop()
            ops += 16
        elapsed = clock() - t0
    return ops / elapsed


@contextlib.contextmanager
def busy_thread(switch_interval: float | None) -> Iterator[None]:
    """A neighbour thread that spins in a pure-Python loop for as long as the block runs, at
    `switch_interval` (None: the interpreter's own)."""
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
        yield
    finally:
        stop = True
        neighbour.join()
        sys.setswitchinterval(old_interval)
