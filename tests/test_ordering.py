"""Pop order: lowest priority first, compared as signed 32-bit integers, and last in, first out
among equal priorities at every queue size. Items are never compared."""

import heapq
import random
import sys

import pytest

from conftest import drain, stored_priorities
from velmora_native import PriorityQueue

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)


def expected_order(pushes):
    """Lowest priority first; among equals the most recent push first."""
    ranked = sorted(range(len(pushes)), key=lambda k: (pushes[k][0], -k))
    return [pushes[k][1] for k in ranked]


def named(priorities):
    return [(priority, f"#{k}@{priority}") for k, priority in enumerate(priorities)]


def seeded(seed, count, low, high, extra=()):
    rng = random.Random(seed)
    return named(
        [
            rng.choice(extra) if extra and rng.random() < 0.1 else rng.randint(low, high)
            for _ in range(count)
        ]
    )


ORDERING_CASES = {
    "ties-lifo": ([(1, "a"), (1, "b"), (1, "c")], ["c", "b", "a"]),
    "signed": ([(0, "x"), (-5, "y"), (7, "z")], ["y", "x", "z"]),
    "int32-extremes": ([(INT32_MAX, "a"), (INT32_MIN, "b")], ["b", "a"]),
    "minus-one-below-zero": (
        [(0, "zero"), (-1, "minus"), (INT32_MAX, "max"), (INT32_MIN, "min"), (1, "one")],
        ["min", "minus", "zero", "one", "max"],
    ),
    "forty-equal": (named([9] * 40), [f"#{k}@9" for k in reversed(range(40))]),
    "ascending": (named(range(50)), None),
    "descending": (named(range(50, 0, -1)), None),
    # Each push of 1 or 2 lands above the lowest priority present, at every size up to 120.
    "cycling-above-lowest": (named([k % 3 for k in range(120)]), None),
    "rising-groups": (named([k // 5 for k in range(100)]), None),
    "narrow-random": (seeded(1, 300, -3, 3), None),
    "wide-random": (seeded(2, 300, -(10**6), 10**6, extra=(INT32_MIN, INT32_MAX, -1, 0)), None),
}


@pytest.mark.parametrize("pushes, expected", ORDERING_CASES.values(), ids=ORDERING_CASES.keys())
def test_pop_order(pushes, expected):
    queue = PriorityQueue()
    model = expected_order(pushes)
    if expected is not None:
        assert model == expected  # the model agrees with the hand-written order
    for priority, item in pushes:
        queue.push(priority, item)
    assert drain(queue) == model


@pytest.mark.parametrize("size", range(0, 70))
def test_lifo_among_equals_after_a_push_above_the_lowest(size):
    queue = PriorityQueue()
    # `size` entries under 0 and 1, then one push of 1 that lands above the lowest present.
    pushes = named([k % 2 for k in range(size)] + [1])
    for priority, item in pushes:
        queue.push(priority, item)
    assert stored_priorities(queue) == sorted((p for p, _ in pushes), reverse=True)
    assert drain(queue) == expected_order(pushes)


@pytest.mark.parametrize("seed", [3, 4, 5])
def test_interleaved_pushes_and_pops_follow_the_model(seed):
    queue = PriorityQueue()
    rng = random.Random(seed)
    model = []
    for step in range(5000):
        if rng.random() < 0.55:
            priority = rng.randint(-4, 4)
            item = (priority, step)
            queue.push(priority, item)
            heapq.heappush(model, (priority, -step, item))
        else:
            assert queue.pop() == (heapq.heappop(model)[2] if model else None)
    assert drain(queue) == [entry[2] for entry in sorted(model)]


class Incomparable:
    """Any comparison, hashing or truth test of it fails the test run."""

    def __eq__(self, other):
        raise AssertionError("items were compared")

    __lt__ = __le__ = __gt__ = __ge__ = __ne__ = __eq__

    def __hash__(self):
        raise AssertionError("items were hashed")

    def __bool__(self):
        raise AssertionError("items were tested for truth")


def test_items_are_never_compared():
    queue = PriorityQueue()
    items = [Incomparable() for _ in range(40)]
    for k, item in enumerate(items):
        queue.push(k % 2, item)
    popped = drain(queue)
    expected = [items[k] for k in range(38, -1, -2)] + [items[k] for k in range(39, 0, -2)]
    assert [id(item) for item in popped] == [id(item) for item in expected]


def test_one_object_in_several_entries():
    queue = PriorityQueue()
    item = object()
    before = sys.getrefcount(item)
    queue.push(1, item)
    queue.push(1, item)
    assert sys.getrefcount(item) == before + 2
    assert queue.pop() is item
    assert queue.pop() is item
    assert queue.pop() is None
    assert sys.getrefcount(item) == before
