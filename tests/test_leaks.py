"""Refused calls and push/pop cycles, repeated until a leak would show.

Each case runs ROUNDS times. Afterwards every object the case touched (receiver, item,
priority objects, keyword names) has the reference count it started with, the queue's record
(borrow counter, length, capacity) is as before, and the process's resident memory has grown by
no more than RSS_BOUND. A single leaked reference, exception or message string per call would
be at least ROUNDS x 32 bytes, over 3 MiB, so the bound leaves room for allocator noise only.

VELMORA_LEAK_ROUNDS overrides ROUNDS. Under the sanitizers (VELMORA_SANITIZED=1) the resident
memory is meaningless (the allocator quarantines freed blocks); the leak checker at exit takes
its place there, and the reference counts are still checked.
"""

import gc
import sys

import pytest

from conftest import (
    FREE_THREADED,
    SANITIZED,
    call_pop,
    call_push,
    layout,
    resident_bytes,
    sized,
)
from velmora_native import PriorityQueue

# For pytest-run-parallel: resident memory and the collector's thresholds are the process's.
pytestmark = pytest.mark.thread_unsafe(reason="measures the process's resident memory")

ROUNDS = sized("VELMORA_LEAK_ROUNDS", 100_000, sanitized=10_000)
RSS_BOUND = 1 << 20  # 1 MiB
WARM_UP = 2_000


def record(queue):
    view = layout(queue)
    return {"capacity": view.capacity, "length": view.length, "borrow_count": view.borrow_count}


class Item:
    pass


class RaisingIndex:
    def __init__(self, make_error):
        self.make_error = make_error

    def __index__(self):
        raise self.make_error()


def type_error_from_value_error():
    try:
        raise ValueError("inner")
    except ValueError as inner:
        error = TypeError("outer")
        error.__cause__ = inner
        return error


class TypeErrorSubclass(TypeError):
    pass


class Name(str):
    """A keyword name that is a str subclass, rendered through its own __str__."""

    def __str__(self):
        return "rendered-" + str.__str__(self)


def cases():
    """(id, build) pairs; build(queue, item) returns (call, exception type, extra tracked
    objects)."""

    def index_case(make_error, expected):
        def build(q, x):
            priority = RaisingIndex(make_error)
            return (lambda: q.push(priority, x)), expected, [priority]

        return build

    odd_name = Name("odd")  # one keyword name, tracked like the item
    return [
        # The binder's messages.
        ("too_many", lambda q, x: ((lambda: q.push(1, x, 3)), TypeError, [])),
        ("missing_both", lambda q, x: ((lambda: q.push()), TypeError, [])),
        ("missing_item", lambda q, x: ((lambda: q.push(1)), TypeError, [])),
        ("missing_priority", lambda q, x: ((lambda: q.push(item=x)), TypeError, [])),
        ("multiple_values", lambda q, x: ((lambda: q.push(1, x, priority=2)), TypeError, [])),
        ("unexpected_keyword", lambda q, x: ((lambda: q.push(1, item=x, prio=2)), TypeError, [])),
        (
            "unexpected_str_subclass_keyword",
            lambda q, x: ((lambda: q.push(1, x, **{odd_name: 2})), TypeError, [odd_name]),
        ),
        ("new_positional", lambda q, x: ((lambda: PriorityQueue(x)), TypeError, [])),
        ("new_non_str_keyword", lambda q, x: ((lambda: PriorityQueue(**{x: 2})), TypeError, [])),
        # The receiver check, reached through the C functions directly.
        ("push_foreign_receiver", lambda q, x: ((lambda: call_push(7, 1, x)), TypeError, [])),
        ("pop_foreign_receiver", lambda q, x: ((lambda: call_pop(x)), TypeError, [])),
        # Conversion failures, remapped or passed on.
        ("str_priority", lambda q, x: ((lambda: q.push("5", x)), TypeError, [])),
        ("float_priority", lambda q, x: ((lambda: q.push(1.5, x)), TypeError, [])),
        ("none_priority", lambda q, x: ((lambda: q.push(None, x)), TypeError, [])),
        ("above_int32", lambda q, x: ((lambda: q.push(2**31, x)), OverflowError, [])),
        ("below_int32", lambda q, x: ((lambda: q.push(-(2**31) - 1, x)), OverflowError, [])),
        ("beyond_c_long", lambda q, x: ((lambda: q.push(2**63, x)), OverflowError, [])),
        ("index_raises_type_error", index_case(lambda: TypeError("no"), TypeError)),
        ("index_raises_type_error_with_cause", index_case(type_error_from_value_error, TypeError)),
        (
            "index_raises_type_error_subclass",
            index_case(lambda: TypeErrorSubclass("no"), TypeErrorSubclass),
        ),
        ("index_raises_value_error", index_case(lambda: ValueError("no"), ValueError)),
        # The interpreter's own refusal of arguments to pop.
        ("pop_with_argument", lambda q, x: ((lambda: q.pop(x)), TypeError, [])),
    ]


CASES = cases()


def run_rounds(call, expected, rounds):
    for _ in range(rounds):
        try:
            call()
        except expected:
            pass
        else:
            raise AssertionError("the call was not refused")


@pytest.fixture(autouse=True)
def prompt_cycle_collection():
    """A free-threaded interpreter puts off collecting cycles until the process's memory has
    grown by a tenth since the last collection: the frame cycles that exceptions with causes
    leave would show as several MiB of growth that no call leaked. A second threshold of 0
    makes it collect as often as the young threshold says, as the GIL build does."""
    if not FREE_THREADED:
        yield
        return
    thresholds = gc.get_threshold()
    gc.set_threshold(thresholds[0], 0)
    try:
        yield
    finally:
        gc.set_threshold(*thresholds)


def check_no_growth(before, name):
    # Exceptions raised with causes leave frame cycles behind; collect them before counting.
    gc.collect()
    if SANITIZED:
        return
    grown = resident_bytes() - before
    print(f"{name}: resident memory grew by {grown} bytes over {ROUNDS} rounds")
    assert grown <= RSS_BOUND, f"{name}: resident memory grew by {grown} bytes over {ROUNDS} rounds"


@pytest.mark.parametrize("build", [build for _, build in CASES], ids=[name for name, _ in CASES])
def test_refused_call_leaves_nothing_behind(build):
    queue = PriorityQueue()
    item = Item()
    queue.push(4, Item())  # a queue with storage, so a refused push could disturb it
    call, expected, tracked = build(queue, item)
    watched = [queue, item, *tracked]
    run_rounds(call, expected, WARM_UP)
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in watched]
    state = record(queue)
    rss = resident_bytes()

    run_rounds(call, expected, ROUNDS)

    check_no_growth(rss, "refused call")
    assert [sys.getrefcount(obj) for obj in watched] == counts
    assert record(queue) == state == {"capacity": 4, "length": 1, "borrow_count": 0}


def test_push_pop_cycles_leave_nothing_behind():
    queue = PriorityQueue()
    items = [Item() for _ in range(5)]
    priorities = [3, -1, 3, 2**31 - 1, -(2**31)]

    def cycle(rounds):
        for _ in range(rounds):
            for priority, item in zip(priorities, items):
                queue.push(priority, item)
            for _ in items:
                queue.pop()
            queue.pop()  # empty: None

    cycle(WARM_UP)
    gc.collect()
    counts = [sys.getrefcount(item) for item in items]
    rss = resident_bytes()
    cycle(ROUNDS)
    check_no_growth(rss, "push/pop")
    assert [sys.getrefcount(item) for item in items] == counts
    assert record(queue) == {"capacity": 8, "length": 0, "borrow_count": 0}


def test_queues_dropped_full_release_their_items():
    item = Item()

    def fill_and_drop(rounds):
        for _ in range(rounds):
            queue = PriorityQueue()
            for priority in range(6):
                queue.push(priority, item)
            del queue

    fill_and_drop(WARM_UP)
    gc.collect()
    count = sys.getrefcount(item)
    rss = resident_bytes()
    fill_and_drop(ROUNDS)
    check_no_growth(rss, "dropped queues")
    assert sys.getrefcount(item) == count
