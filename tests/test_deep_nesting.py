"""Freeing queues nested in queues, however deep: the native stack stays bounded, every queue
and item is released exactly once, and each queue still releases its items highest priority
first. Each case runs in a fresh interpreter, where a stack overflow shows as a crash of the
child rather than of the test run."""

import pytest

from conftest import run_python


def expect_output(code, stdout, timeout=120):
    """Runs `code` in a fresh interpreter, which must exit cleanly and print `stdout`."""
    done = run_python(code, timeout=timeout)
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stderr[-2000:]}"
    assert done.stdout == stdout


# Builds a chain DEPTH links long from the head down; `wrap(level, inner)` gives what the
# queue at `level` holds: the next queue itself, or that queue inside a list or a tuple.
# Afterwards every PriorityQueue must be gone, which the type's reference count shows (each
# instance holds one), and the weakly referenced leaf at the bottom must have been released.
# STACK_SIZE, when not 0, runs it in a thread with a stack of that size.
CHAIN = """
import sys, threading, weakref
from velmora_native import PriorityQueue

WRAPS = {
    "queue": lambda level, inner: inner,
    "list and tuple": lambda level, inner: [(inner,)] if level % 2 else inner,
    # Long runs of queues between the containers whose deallocation the interpreter bounds.
    "sparse lists and tuples": lambda level, inner: (
        [inner] if level % 4000 == 0 else (inner, None) if level % 4000 == 2000 else inner
    ),
}

class Leaf:
    pass

def build(depth, wrap):
    leaf = Leaf()
    released = []
    watch = weakref.ref(leaf, lambda _: released.append(True))
    inner = leaf
    for level in reversed(range(depth)):
        queue = PriorityQueue()
        queue.push(level, wrap(level, inner))
        inner = queue
    return inner, watch, released

def free_chain(depth, wrap_name):
    before = sys.getrefcount(PriorityQueue)
    head, watch, released = build(depth, WRAPS[wrap_name])
    del head
    assert released == [True] and watch() is None, "the leaf was not released"
    assert sys.getrefcount(PriorityQueue) == before, "a queue was not freed"

if STACK_SIZE:
    threading.stack_size(STACK_SIZE)
    failures = []
    def body():
        try:
            free_chain(DEPTH, WRAP)
        except BaseException as exc:
            failures.append(repr(exc))
    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    assert not failures, failures
else:
    free_chain(DEPTH, WRAP)
print("freed")
"""


@pytest.mark.parametrize(
    "depth, wrap, stack_size",
    [
        (10**6, "queue", 0),
        (3 * 10**5, "list and tuple", 0),
        (3 * 10**5, "sparse lists and tuples", 0),
        # A small thread stack: without the bound, a few thousand links overflowed it.
        (5000, "queue", 262144),
        (5000, "list and tuple", 262144),
    ],
    ids=lambda value: str(value).replace(" ", "-"),
)
def test_deep_chain_is_freed(depth, wrap, stack_size):
    setting = f"DEPTH, WRAP, STACK_SIZE = {depth}, {wrap!r}, {stack_size}\n"
    expect_output(setting + CHAIN, "freed\n", timeout=300)


# Every queue of a chain holds a high and a low item around the next queue. Weakref callbacks
# log each release. Within each queue the high one must go before the low one, every item
# exactly once; at ordinary depths the order is the familiar depth-first one.
RELEASE_ORDER = """
import json, sys, weakref
from velmora_native import PriorityQueue

class Item:
    pass

log = []
keep = []

def tracked(name):
    item = Item()
    keep.append(weakref.ref(item, lambda _: log.append(name)))
    return item

def build(depth):
    inner = None
    for level in reversed(range(depth)):
        queue = PriorityQueue()
        queue.push(1, tracked(("low", level)))
        if inner is not None:
            queue.push(5, inner)
        queue.push(9, tracked(("high", level)))
        inner = queue
    return inner

head = build(int(sys.argv[1]))
del head
print(json.dumps(log))
"""


@pytest.mark.parametrize("depth", [10, 2000])
def test_each_queue_releases_its_items_highest_priority_first(depth):
    done = run_python(RELEASE_ORDER, depth)
    assert done.returncode == 0, done.stderr[-2000:]
    log = [tuple(entry) for entry in __import__("json").loads(done.stdout)]
    assert sorted(log) == sorted(
        (kind, level) for level in range(depth) for kind in ("high", "low")
    )
    position = {entry: index for index, entry in enumerate(log)}
    for level in range(depth):
        assert position["high", level] < position["low", level], level
    if depth == 10:
        assert log == [("high", level) for level in range(10)] + [
            ("low", level) for level in reversed(range(10))
        ]


# A deep chain freed while an exception is pending: sorted() releases the keys it has made when
# the key function raises, with the ZeroDivisionError already set. The exception must arrive
# as it was, and the chain must be gone.
PENDING_EXCEPTION = """
import sys
from velmora_native import PriorityQueue

def chain(depth):
    head = cur = PriorityQueue()
    for _ in range(depth):
        nxt = PriorityQueue(); cur.push(0, nxt); cur = nxt
    return head

before = sys.getrefcount(PriorityQueue)
heads = [chain(200_000)]
try:
    sorted([1, 2], key=lambda x: heads.pop() if x == 1 else 1 / 0)
except ZeroDivisionError as exc:
    assert str(exc) == "division by zero", exc
else:
    raise AssertionError("no exception")
assert sys.getrefcount(PriorityQueue) == before
print("kept")
"""


def test_deep_chain_freed_while_an_exception_is_pending_keeps_it():
    expect_output(PENDING_EXCEPTION, "kept\n", timeout=300)


# A daemon thread frees deep chains whose items sleep in their finalisers (giving up the
# interpreter lock) while the main thread exits: the thread is ended inside a finaliser, most
# often while it drains its deferral list. It must unwind without taking the process down.
ENDED_WHILE_DRAINING = """
import threading, time
from velmora_native import PriorityQueue

class Slow:
    def __del__(self):
        time.sleep(0.002)

def chain(depth):
    head = cur = PriorityQueue()
    for _ in range(depth):
        nxt = PriorityQueue(); nxt.push(1, Slow()); cur.push(0, nxt); cur = nxt
    return head

started = threading.Event()

def churn():
    while True:
        head = chain(300)
        started.set()
        del head

threading.Thread(target=churn, daemon=True).start()
started.wait()
time.sleep(0.2)
print("exiting", flush=True)
"""


def test_thread_ended_while_freeing_a_deep_chain_exits_cleanly():
    for _ in range(5):  # the thread is caught at a different depth each time
        done = run_python(ENDED_WHILE_DRAINING, timeout=60, owned_at_exit=True)
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout == "exiting\n"
        assert "terminate" not in done.stderr and "Fatal" not in done.stderr, done.stderr[-2000:]


# Two threads free deep chains at the same moment, round after round. Each thread sets aside and
# frees the queues nested past the bound on its own: when a thread's `del` returns, its chain is
# gone, whatever the other thread is freeing meanwhile. Every hundredth queue also holds an item
# whose finaliser gives the GIL up, so that the threads take turns inside the frees.
CONCURRENT_CHAINS = """
import sys, threading, time, weakref
from velmora_native import PriorityQueue

ROUNDS, DEPTH = 20, 3000

class Leaf:
    pass

class GivesUp:
    def __del__(self):
        time.sleep(0)

def build():
    leaf = Leaf()
    watch = weakref.ref(leaf)
    inner = leaf
    for level in range(DEPTH):
        queue = PriorityQueue()
        queue.push(level, inner)
        if level % 100 == 0:
            queue.push(level, GivesUp())
        inner = queue
    return inner, watch

alive = []
barrier = threading.Barrier(2)

def free_chains():
    for _ in range(ROUNDS):
        head, watch = build()
        barrier.wait()
        del head
        alive.append(watch() is not None)

threads = [threading.Thread(target=free_chains) for _ in range(2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(sum(alive), "of", len(alive), "chains alive after their del")
"""


def test_threads_freeing_deep_chains_at_once_each_free_their_own():
    expect_output(CONCURRENT_CHAINS, "0 of 40 chains alive after their del\n")
