"""Threads that hammer queues at once, with exact item and reference counts: several threads on
one queue, then threads each with queues of their own that they drop while the others go on.
Some items have finalisers that push to or pop from the queue they were taken from, so those
calls run inside another call's release. Without a GIL every call here runs in parallel with the
others; with one, the same checks hold across the hand-offs.

    python threads_stress.py THREADS OPS

Prints "exact" when every item came out exactly once, every finaliser ran once, and the shared
objects' reference counts are back where they started.
"""

import random
import sys
import threading

from velmora_native import PriorityQueue

THREADS = int(sys.argv[1])
OPS = int(sys.argv[2])

# Queued many times over by every thread: its count must be back to the start at the end.
token = object()
token_references = sys.getrefcount(token)


class Echo:
    """An item whose release pushes a tag of its own to `queue`, or pops one entry from it."""

    __slots__ = ("queue", "tag", "pops", "log")

    def __init__(self, queue, tag, pops, log):
        self.queue, self.tag, self.pops, self.log = queue, tag, pops, log

    def __del__(self):
        if self.pops:
            self.log.append(("popped", seen(self.queue.pop())))
        else:
            self.queue.push(0, ("echo", self.tag))
        self.log.append(("released", self.tag))


def seen(item):
    """What is recorded of a popped item: an Echo by its tag, so that recording it keeps no
    reference and its finaliser runs as soon as the caller lets it go."""
    return ("was echo", item.tag) if type(item) is Echo else item


def run_threads(body):
    failures = []
    start = threading.Barrier(THREADS)

    def guarded(index):
        try:
            start.wait()
            body(index)
        except BaseException as exc:  # noqa: BLE001 - reported to the main thread, whatever it is
            failures.append(f"thread {index}: {exc!r}")

    threads = [threading.Thread(target=guarded, args=(index,)) for index in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures


def drain(queue):
    """Pops until empty; an Echo released on the way may push once more, which is popped too."""
    out = []
    while (item := queue.pop()) is not None:
        out.append(seen(item))
        del item
    return out


def shared_queue():
    """Every thread pushes its own tags, the token and Echo items onto one queue and pops as it
    goes; what was popped, what the finalisers popped and what is left must be exactly what was
    pushed, plus one echo per pushing finaliser."""
    queue = PriorityQueue()
    popped = [[] for _ in range(THREADS)]
    logs = [[] for _ in range(THREADS)]

    def body(index):
        rng = random.Random(index)
        mine, log = popped[index], logs[index]
        for n in range(OPS):
            tag = (index, n)
            if n % 97 == 0:
                queue.push(rng.randrange(-50, 50), Echo(queue, tag, n % 2 == 0, log))
            else:
                queue.push(rng.randrange(-50, 50), tag)
            queue.push(rng.randrange(-50, 50), token)
            for _ in range(2):
                item = queue.pop()
                if item is not None and item is not token:
                    mine.append(seen(item))
                del item  # an Echo is released here, its finaliser using the queue

    run_threads(body)
    rest = drain(queue)
    events = [event for log in logs for event in log]
    taken = [item for mine in popped for item in mine]
    taken += [item for item in rest if item is not token]
    taken += [item for kind, item in events if kind == "popped" and item not in (None, token)]
    pushed = {(index, n) for index in range(THREADS) for n in range(OPS)}
    echoes = {
        (index, n) for index in range(THREADS) for n in range(OPS) if n % 97 == 0 and n % 2 == 1
    }
    want = sorted(
        [tag for tag in pushed if tag[1] % 97]
        + [("was echo", tag) for tag in pushed if tag[1] % 97 == 0]
        + [("echo", tag) for tag in echoes],
        key=repr,
    )
    got = sorted(taken, key=repr)
    assert got == want, f"{len(got)} items came out where {len(want)} went in"
    released = sorted(tag for kind, tag in events if kind == "released")
    echoed = sorted(tag for tag in pushed if tag[1] % 97 == 0)
    assert released == echoed, "a finaliser ran twice or never"


def queues_of_their_own():
    """Each thread fills queues of its own, pops half, and drops each queue with the rest of its
    entries while the other threads use theirs; an Echo in a dropped queue pushes into a queue
    that is already gone from view, so its release must find the queue it names still alive."""
    counts = [0] * THREADS
    logs = [[] for _ in range(THREADS)]

    def body(index):
        rng = random.Random(1000 + index)
        log = logs[index]
        queue = PriorityQueue()
        for n in range(OPS):
            queue.push(rng.randrange(-5, 5), (index, n))
            queue.push(rng.randrange(-5, 5), token)
            if n % 50 == 0:
                spare = PriorityQueue()
                queue.push(0, Echo(spare, (index, n), False, log))
            if n % 2:
                counts[index] += queue.pop() is not None
            if n % 500 == 499:
                queue = PriorityQueue()  # the old one is freed here, with its entries

    run_threads(body)
    events = [event for log in logs for event in log]
    released = sorted(tag for kind, tag in events if kind == "released")
    expected = sorted((index, n) for index in range(THREADS) for n in range(0, OPS, 50))
    assert released == expected, "an item of a dropped queue was released twice or never"
    assert counts == [OPS // 2] * THREADS, counts


shared_queue()
queues_of_their_own()
assert sys.getrefcount(token) == token_references, "the token's reference count changed"
print("exact")
