"""Freeing queues nested in queues, however deep: the native stack stays bounded, every queue
and item is released exactly once, and each queue still releases its items highest priority
first. Each case runs in a fresh interpreter, where a stack overflow shows as a crash of the
child rather than of the test run."""

import pytest

from conftest import CHILDREN, expect_output, run_python

# Builds a chain DEPTH links long from the head down; `wrap(level, inner)` gives what the
# queue at `level` holds: the next queue itself, or that queue inside a list or a tuple.
# Afterwards every PriorityQueue must be gone, which the type's reference count shows (each
# instance holds one), and the weakly referenced leaf at the bottom must have been released.
# STACK_SIZE, when not 0, runs it in a thread with a stack of that size.
CHAIN = CHILDREN / "deep_chain.py"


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
    expect_output(CHAIN, "freed\n", depth, wrap, stack_size, timeout=300)


# Every queue of a chain holds a high and a low item around the next queue. Weakref callbacks
# log each release. Within each queue the high one must go before the low one, every item
# exactly once; at ordinary depths the order is the familiar depth-first one.
RELEASE_ORDER = CHILDREN / "release_order.py"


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
PENDING_EXCEPTION = CHILDREN / "pending_exception.py"


def test_deep_chain_freed_while_an_exception_is_pending_keeps_it():
    expect_output(PENDING_EXCEPTION, "kept\n", timeout=300)


# A daemon thread frees deep chains whose items sleep in their finalisers (giving up the
# interpreter lock) while the main thread exits: the thread is ended inside a finaliser, most
# often while it drains its deferral list. It must unwind without taking the process down.
ENDED_WHILE_DRAINING = CHILDREN / "ended_while_draining.py"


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
CONCURRENT_CHAINS = CHILDREN / "concurrent_chains.py"


def test_threads_freeing_deep_chains_at_once_each_free_their_own():
    expect_output(CONCURRENT_CHAINS, "0 of 40 chains alive after their del\n")
