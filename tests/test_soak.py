"""Threads hammering queues: producers and consumers on one queue and on several, items whose
finalisers run when the last queue drops them, and priorities whose __index__ re-enters the
queue being pushed to. Every item is counted in and out: none lost, none doubled.

VELMORA_SOAK_OPS sets the operations per thread (CI default 10,000, locally 100,000).
"""

import itertools
import random
import sys
import threading
from collections import Counter

import pytest

from conftest import drain, sized
from velmora_native import PriorityQueue

OPS = sized("VELMORA_SOAK_OPS", 100_000, ci=10_000)
THREADS = 8
JOIN_TIMEOUT = 600


@pytest.fixture(autouse=True)
def frequent_switches():
    """Hand the interpreter lock around often, so the threads really interleave."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


def run_threads(targets):
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # noqa: BLE001 - reported to the test below
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(t,), daemon=True) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_TIMEOUT)
    assert not any(thread.is_alive() for thread in threads), "threads still running: deadlock?"
    if errors:
        raise errors[0]


def priority_for(rng):
    return rng.choice((rng.randint(-4, 4), rng.randint(-(2**31), 2**31 - 1)))


def test_producers_and_consumers_on_one_queue():
    queue = PriorityQueue()
    producers = consumers = THREADS // 2
    done = threading.Event()
    consumed = [[] for _ in range(consumers)]

    def produce(k):
        rng = random.Random(k)
        for n in range(OPS):
            queue.push(priority_for(rng), (k, n))

    def consume(k):
        while not done.is_set():
            item = queue.pop()
            if item is not None:
                consumed[k].append(item)

    workers = [lambda k=k: produce(k) for k in range(producers)]
    drainers = [threading.Thread(target=consume, args=(k,), daemon=True) for k in range(consumers)]
    for thread in drainers:
        thread.start()
    run_threads(workers)
    done.set()
    for thread in drainers:
        thread.join(JOIN_TIMEOUT)
    assert not any(thread.is_alive() for thread in drainers)

    got = Counter(itertools.chain(drain(queue), *consumed))
    assert len(got) == producers * OPS, "items lost"
    assert max(got.values()) == 1, "items doubled"
    assert set(got) == {(k, n) for k in range(producers) for n in range(OPS)}
    print(f"one queue: {producers * OPS} pushes, {producers * OPS} pops")


def test_mixed_operations_on_several_queues():
    queues = [PriorityQueue() for _ in range(3)]
    popped = [[] for _ in range(THREADS)]
    pushed = [0] * THREADS

    def work(k):
        rng = random.Random(100 + k)
        for n in range(OPS):
            queue = rng.choice(queues)
            if rng.random() < 0.55:
                queue.push(priority_for(rng), (k, n))
                pushed[k] += 1
            elif (item := queue.pop()) is not None:
                popped[k].append(item)

    run_threads([lambda k=k: work(k) for k in range(THREADS)])
    got = Counter(itertools.chain(*map(drain, queues), *popped))
    assert sum(got.values()) == sum(pushed) == len(got), "items lost or doubled"
    print(f"several queues: {THREADS * OPS} operations, {sum(pushed)} pushes")


def test_concurrent_pushes_then_quiet_order():
    queue = PriorityQueue()

    def work(k):
        rng = random.Random(200 + k)
        for n in range(OPS // 4):
            priority = priority_for(rng)
            queue.push(priority, (priority, k, n))

    run_threads([lambda k=k: work(k) for k in range(THREADS)])
    out = drain(queue)
    assert len(out) == len(set(out)) == THREADS * (OPS // 4)
    assert [p for p, _, _ in out] == sorted(p for p, _, _ in out)
    # Among equal priorities, each thread's own pushes come back last pushed first.
    last_seen = {}
    for priority, k, n in out:
        assert last_seen.get((priority, k), float("inf")) > n
        last_seen[(priority, k)] = n


class Tracked:
    """Counts its finalisation; optionally pushes a successor into another queue from __del__."""

    created = itertools.count()
    finalised = []

    def __init__(self, afterlife=None):
        self.tag = next(Tracked.created)
        self.afterlife = afterlife

    def __del__(self):
        Tracked.finalised.append(self.tag)
        if self.afterlife is not None:
            self.afterlife.push(self.tag % 7, ("ghost", self.tag))


@pytest.mark.thread_unsafe(reason="Tracked's log of finalisations is one for every thread")
def test_items_finalised_when_the_last_queue_drops_them():
    Tracked.finalised.clear()
    afterlife = PriorityQueue()  # finalisers push here while other threads pop from it
    ghosts = [[] for _ in range(THREADS)]
    start = next(Tracked.created) + 1

    def work(k):
        rng = random.Random(300 + k)
        for _ in range(OPS // 50):
            queues = [PriorityQueue() for _ in range(2)]
            for _ in range(20):
                item = Tracked(afterlife if rng.random() < 0.5 else None)
                # Shared by both queues: only the second drop finalises it.
                queues[0].push(rng.randint(-3, 3), item)
                queues[1].push(rng.randint(-3, 3), item)
                del item
            if rng.random() < 0.5:
                queues[0].pop()
            del queues  # the last references go here, from this thread, mid-soak
            if (ghost := afterlife.pop()) is not None:
                ghosts[k].append(ghost)

    run_threads([lambda k=k: work(k) for k in range(THREADS)])
    end = next(Tracked.created)
    made = set(range(start, end))
    assert Counter(Tracked.finalised) == Counter(made), "finalisers lost or run twice"
    all_ghosts = Counter(itertools.chain(drain(afterlife), *ghosts))
    assert max(all_ghosts.values(), default=1) == 1
    assert len(all_ghosts) > 0
    assert {tag for _, tag in all_ghosts} <= made
    print(f"finalisers: {len(made)} items finalised, {len(all_ghosts)} pushed from finalisers")


class PoppingPriority:
    """A priority whose __index__ pops from the queue being pushed to, and every other time
    pushes what it took straight back, so the outer push meets a queue that changed under it."""

    def __init__(self, queue, value, taken):
        self.queue = queue
        self.value = value
        self.taken = taken

    def __index__(self):
        item = self.queue.pop()
        if item is not None:
            if item[1] % 2:
                self.queue.push(self.value, item)
            else:
                self.taken.append(item)
        return self.value


def test_reentrant_index_under_threads():
    queue = PriorityQueue()
    pushed = [[] for _ in range(THREADS)]
    taken = [[] for _ in range(THREADS)]  # popped inside __index__
    popped = [[] for _ in range(THREADS)]

    def work(k):
        rng = random.Random(400 + k)
        for n in range(OPS // 2):
            roll = rng.random()
            if roll < 0.7:
                priority = (
                    PoppingPriority(queue, rng.randint(-3, 3), taken[k])
                    if roll < 0.4
                    else rng.randint(-3, 3)
                )
                queue.push(priority, (k, n))
                pushed[k].append((k, n))
            elif (item := queue.pop()) is not None:
                popped[k].append(item)

    run_threads([lambda k=k: work(k) for k in range(THREADS)])
    got = Counter(itertools.chain(drain(queue), *popped, *taken))
    assert max(got.values()) == 1, "an item came out twice"
    assert set(got) == set(itertools.chain(*pushed)), "items lost"
    assert sum(map(len, taken)) > 0, "__index__ never found anything to pop"
    print(f"re-entrant __index__: {THREADS * (OPS // 2)} operations, {len(got)} items in and out")
