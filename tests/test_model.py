"""The queue against a plain Python model, driven by hypothesis.

Random programs of pushes (narrow and full-range priorities, shared and fresh items), pops and
refused pushes run on a real queue and on a list. Every pop must return the very object the
model predicts, and after every step each item's reference count must be its count outside the
queue plus one for each entry the model says the queue holds.

VELMORA_MODEL_EXAMPLES sets the number of programs (CI default 200, locally 1000).
"""

import sys

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule, run_state_machine_as_test

from conftest import sized
from velmora_native import PriorityQueue

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
EXAMPLES = sized("VELMORA_MODEL_EXAMPLES", 1000, ci=200)
STEPS_PER_EXAMPLE = 60

priorities = st.one_of(
    st.integers(-3, 3),  # many ties
    st.integers(INT32_MIN, INT32_MAX),
    st.sampled_from([INT32_MIN, INT32_MIN + 1, -1, 0, INT32_MAX - 1, INT32_MAX]),
)


class Item:
    """A queued object that refuses every comparison, so any comparison of items shows up."""

    __slots__ = ("tag", "__weakref__")

    def __init__(self, tag):
        self.tag = tag

    def __repr__(self):
        return f"Item({self.tag})"

    def _refuse(self, other):
        raise AssertionError("items must never be compared")

    __eq__ = __lt__ = __le__ = __gt__ = __ge__ = _refuse
    __hash__ = object.__hash__


class RaisingIndex:
    """A priority whose __index__ raises a new `error` each time (a shared instance would keep
    the frames of its last raise, and the item in them, alive)."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error("no index")


# Refused calls: (arguments, keywords, exception). "ITEM" stands for the item under test.
REFUSED = [
    ((), {}, TypeError),
    (("ITEM",), {}, TypeError),
    ((1, "ITEM", 2), {}, TypeError),
    ((1,), {"item": "ITEM", "priority": 2}, TypeError),
    ((1, "ITEM"), {"extra": 0}, TypeError),
    (("1", "ITEM"), {}, TypeError),
    ((1.0, "ITEM"), {}, TypeError),
    ((None, "ITEM"), {}, TypeError),
    ((INT32_MAX + 1, "ITEM"), {}, OverflowError),
    ((INT32_MIN - 1, "ITEM"), {}, OverflowError),
    ((2**64, "ITEM"), {}, OverflowError),
    ((RaisingIndex(TypeError), "ITEM"), {}, TypeError),
    ((RaisingIndex(ValueError), "ITEM"), {}, ValueError),
]

steps_run = 0


class QueueMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.queue = PriorityQueue()
        self.items = [Item(f"shared{k}") for k in range(3)]
        self.base = [self._count(k) for k in range(len(self.items))]
        self.model = []  # (priority, index into self.items), in push order

    def _count(self, index):
        # Measured the same way every time, with no loop variable holding the item.
        return sys.getrefcount(self.items[index])

    def _step(self):
        global steps_run
        steps_run += 1

    def _push(self, priority, index, by_keyword):
        item = self.items[index]
        if by_keyword:
            result = self.queue.push(item=item, priority=priority)
        else:
            result = self.queue.push(priority, item)
        assert result is None
        self.model.append((priority, index))

    @rule(priority=priorities, index=st.integers(0, 2), by_keyword=st.booleans())
    def push_shared(self, priority, index, by_keyword):
        self._step()
        self._push(priority, index, by_keyword)

    @rule(priority=priorities)
    def push_fresh(self, priority):
        self._step()
        self.items.append(Item(f"fresh{len(self.items)}"))
        self.base.append(self._count(len(self.items) - 1))
        self._push(priority, len(self.items) - 1, False)

    @rule(count=st.integers(1, 4))
    def pop(self, count):
        for _ in range(count):
            self._step()
            got = self.queue.pop()
            if not self.model:
                assert got is None
                continue
            # Lowest priority first; among equals the one pushed last.
            lowest = min(priority for priority, _ in self.model)
            at = max(k for k, (priority, _) in enumerate(self.model) if priority == lowest)
            _, index = self.model.pop(at)
            assert got is self.items[index], f"popped {got!r}, model says {self.items[index]!r}"
            del got

    @rule(case=st.sampled_from(REFUSED), index=st.integers(0, 2))
    def push_refused(self, case, index):
        self._step()
        args, kwargs, error = case
        item = self.items[index]
        args = tuple(item if a == "ITEM" else a for a in args)
        kwargs = {k: item if v == "ITEM" else v for k, v in kwargs.items()}
        with pytest.raises(error):
            self.queue.push(*args, **kwargs)
        del item

    @invariant()
    def reference_counts_match_model(self):
        held = [0] * len(self.items)
        for _, index in self.model:
            held[index] += 1
        for k in range(len(self.items)):
            assert self._count(k) == self.base[k] + held[k], (
                f"{self.items[k]!r}: queue holds {held[k]}"
            )

    def teardown(self):
        # Dropping the queue (by reference count: it is not tracked by the cycle collector)
        # releases every entry it still holds, exactly once.
        del self.queue
        self.model.clear()
        for k in range(len(self.items)):
            assert self._count(k) == self.base[k], f"{self.items[k]!r} after the queue went"


def test_queue_agrees_with_model():
    before = steps_run
    run_state_machine_as_test(
        QueueMachine,
        settings=settings(
            max_examples=EXAMPLES,
            stateful_step_count=STEPS_PER_EXAMPLE,
            deadline=None,
            database=None,
            suppress_health_check=[HealthCheck.too_slow],
        ),
    )
    ran = steps_run - before
    # Guards against a settings change that quietly shrinks the test to nothing.
    assert ran >= EXAMPLES * 5, f"only {ran} steps ran"
    print(f"model test: {EXAMPLES} programs, {ran} steps")
