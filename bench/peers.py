"""The queues compared, each as the code a user would write for it.

Each peer has `make(fill)`, which builds a queue holding the fill (untimed), `run(state, part,
hold)`, which does the pairs of `part` and returns the elapsed nanoseconds, and `fill(pushes)`,
which times the pushes into an empty queue. In a hold pair the item is the priority, so that
the pop gives the priority to push back at, for every peer alike. The loops are written alike
on purpose: bound methods in locals, one pass over a prepared list.

    velmora      PriorityQueue.push(p, item) / pop()
    heapq        heappush(h, (p, count, item)) / heappop(h)[2], the documented idiom
    heapx        heapx.push(h, (p, count, item)) / heapx.pop(h)[2], the same idiom (optional)
    iheap        iheap.IndexedHeap: items[heap.push(p)] = item / items.pop(heap.pop()[0]),
                 the items kept in a dict by handle (optional; its native core only)
    queue.PQ     queue.PriorityQueue.put_nowait((p, count, item)) / get_nowait()[2]
    SortedList   sortedcontainers.SortedList.add((p, count, item)) / pop(0)[2] (optional)
"""

from __future__ import annotations

import heapq
import itertools
import queue as stdqueue
import sys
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
clock = time.perf_counter_ns


def with_room(lst: list) -> list:
    """Leaves `lst` its over-allocation, so that the first timed append does not pay for a
    reallocation (for a list made to size, 8 MB copied at 10^6 entries)."""
    lst.append(None)
    lst.pop()
    return lst


def dict_with_room(d: dict) -> dict:
    """Takes each entry of `d` out and puts it back until its table has been rebuilt once, as
    it is in a queue that has run a while, so that a short timed stretch does not pay for one
    rebuild of the whole table that a queue meets once in n pushes or more."""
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


def velmora_run(q, part, hold):
    push, pop, item = q.push, q.pop, ITEM
    if hold:
        t0 = clock()
        for s in part:
            d = pop() + s
            push(d, d)
        return clock() - t0
    t0 = clock()
    for p in part:
        push(p, item)
        pop()
    return clock() - t0


def velmora_fill(pushes):
    q = velmora_native.PriorityQueue()
    push, item = q.push, ITEM
    t0 = clock()
    for p in pushes:
        push(p, item)
    return clock() - t0


def tuple_heap(fill, heapify):
    h = [(p, k, p) for k, p in enumerate(fill)]
    heapify(h)
    return with_room(h), itertools.count(len(fill)).__next__


def heap_runner(push, pop):
    """The run of the tuple idiom over the heap functions `push` and `pop` (heapq, heapx)."""

    def run(state, part, hold):
        h, count = state
        item = ITEM
        if hold:
            t0 = clock()
            for s in part:
                d = pop(h)[2] + s
                push(h, (d, count(), d))
            return clock() - t0
        t0 = clock()
        for p in part:
            push(h, (p, count(), item))
            pop(h)[2]
        return clock() - t0

    def fill(pushes):
        h, count, item = [], itertools.count().__next__, ITEM
        t0 = clock()
        for p in pushes:
            push(h, (p, count(), item))
        return clock() - t0

    return run, fill


def iheap_make(fill):
    heap = iheap.IndexedHeap()
    items = dict_with_room(dict(zip(heap.push_many(fill), fill)))
    # push_many leaves the heap's own arrays full. One entry pushed below all the others and
    # popped again gives them the room that a heap which has run a while has, so that the first
    # timed push does not copy them.
    heap.push(I32_BELOW)
    heap.pop()
    return heap, items


I32_BELOW = -(2**31) - 1


def iheap_run(state, part, hold):
    heap, items = state
    push, pop, take, item = heap.push, heap.pop, items.pop, ITEM
    if hold:
        t0 = clock()
        for s in part:
            d = take(pop()[0]) + s
            items[push(d)] = d
        return clock() - t0
    t0 = clock()
    for p in part:
        items[push(p)] = item
        take(pop()[0])
    return clock() - t0


def iheap_fill(pushes):
    heap, items = iheap.IndexedHeap(), {}
    push, item = heap.push, ITEM
    t0 = clock()
    for p in pushes:
        items[push(p)] = item
    return clock() - t0


def stdpq_make(fill):
    pq = stdqueue.PriorityQueue()
    h, count = tuple_heap(fill, heapq.heapify)
    pq.queue = h
    return pq, count


def stdpq_run(state, part, hold):
    pq, count = state
    put, get, item = pq.put_nowait, pq.get_nowait, ITEM
    if hold:
        t0 = clock()
        for s in part:
            d = get()[2] + s
            put((d, count(), d))
        return clock() - t0
    t0 = clock()
    for p in part:
        put((p, count(), item))
        get()[2]
    return clock() - t0


def stdpq_fill(pushes):
    pq, count, item = stdqueue.PriorityQueue(), itertools.count().__next__, ITEM
    put = pq.put_nowait
    t0 = clock()
    for p in pushes:
        put((p, count(), item))
    return clock() - t0


def sorted_make(fill):
    return SortedList((p, k, p) for k, p in enumerate(fill)), itertools.count(len(fill)).__next__


def sorted_run(state, part, hold):
    sl, count = state
    add, pop, item = sl.add, sl.pop, ITEM
    if hold:
        t0 = clock()
        for s in part:
            d = pop(0)[2] + s
            add((d, count(), d))
        return clock() - t0
    t0 = clock()
    for p in part:
        add((p, count(), item))
        pop(0)[2]
    return clock() - t0


def sorted_fill(pushes):
    sl, count, item = SortedList(), itertools.count().__next__, ITEM
    add = sl.add
    t0 = clock()
    for p in pushes:
        add((p, count(), item))
    return clock() - t0


# name: (make, run, fill)
PEERS: dict[str, tuple[Callable, Callable, Callable]] = {
    "velmora": (velmora_make, velmora_run, velmora_fill),
    "heapq": (
        lambda fill: tuple_heap(fill, heapq.heapify),
        *heap_runner(heapq.heappush, heapq.heappop),
    ),
}
if heapx is not None:
    PEERS["heapx"] = (
        lambda fill: tuple_heap(fill, heapx.heapify),
        *heap_runner(heapx.push, heapx.pop),
    )
if iheap is not None:
    PEERS["iheap"] = (iheap_make, iheap_run, iheap_fill)
PEERS["queue.PQ"] = (stdpq_make, stdpq_run, stdpq_fill)
if SortedList is not None:
    PEERS["SortedList"] = (sorted_make, sorted_run, sorted_fill)


def in_turn(names: list[str], start: int) -> list[str]:
    """`names` rotated to begin at `start` (modulo their number): the order in which the peers
    take one turn, so that a run of turns whose start moves on by one gives each the first turn
    as often as the others."""
    k = start % len(names)
    return names[k:] + names[:k]
