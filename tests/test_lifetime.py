"""Storage and references over a queue's life: growth and reuse, destruction order, items
released exactly once, and what happens when the storage cannot grow."""

import ctypes
import gc
import json
import operator
import sys

import pytest

from conftest import (
    CHILDREN,
    FREE_THREADED,
    layout,
    not_on_windows,
    on_own_thread,
    refused,
    run_python,
    stored_priorities,
)
from failure_output import parse_reports
from velmora_native import PriorityQueue


class Tracked:
    """Appends its name to `log` when it is finalised."""

    def __init__(self, name, log):
        self.name, self.log = name, log

    def __del__(self):
        self.log.append(self.name)


def test_new_queue_has_no_storage():
    queue = PriorityQueue()
    view = layout(queue)
    assert (
        view.lock_word,
        view.poisoned,
        view.entries,
        view.capacity,
        view.length,
        view.borrow_count,
    ) == (
        0,
        0,
        None,
        0,
        0,
        0,
    )
    assert queue.pop() is None
    assert (view.entries, view.capacity, view.length) == (None, 0, 0)


def test_capacity_doubles_from_four_and_is_reused_after_draining():
    queue = PriorityQueue()
    view = layout(queue)
    capacities = []
    for k in range(1, 34):
        queue.push(k % 5, k)  # mixed priorities: appends and insertions both grow the same way
        capacities.append(view.capacity)
        assert view.length == k
    assert capacities == [4] * 4 + [8] * 4 + [16] * 8 + [32] * 16 + [64]
    storage = view.entries
    assert len([queue.pop() for _ in range(33)]) == 33
    assert (view.length, view.capacity, view.entries) == (0, 64, storage)
    for k in range(64):
        queue.push(-k, k)
    assert (view.length, view.capacity, view.entries) == (64, 64, storage)
    queue.push(0, "one more")
    assert view.capacity == 128


def test_destroy_releases_highest_priority_first():
    log = []
    queue = PriorityQueue()
    for priority, name in [
        (3, "a"),
        (1, "b"),
        (3, "c"),
        (-2, "d"),
        (7, "e"),
        (1, "f"),
        (2**31 - 1, "max"),
    ]:
        queue.push(priority, Tracked(name, log))
    assert stored_priorities(queue) == [2**31 - 1, 7, 3, 3, 1, 1, -2]
    assert log == []
    del queue
    assert log == ["max", "e", "a", "c", "b", "f", "d"]


def test_destroy_releases_each_entry_once_and_spares_items_held_elsewhere():
    log = []
    kept = Tracked("kept", log)
    shared = object()
    before = sys.getrefcount(kept), sys.getrefcount(shared)
    queue = PriorityQueue()
    for priority in range(5):
        queue.push(priority, shared)
        queue.push(priority, kept)
    queue.push(9, Tracked("only in the queue", log))
    assert (sys.getrefcount(kept), sys.getrefcount(shared)) == (before[0] + 5, before[1] + 5)
    del queue
    assert (sys.getrefcount(kept), sys.getrefcount(shared)) == before
    assert log == ["only in the queue"]
    assert kept.name == "kept"


@pytest.mark.thread_unsafe(reason="counts the type's references, which every thread's queues hold")
def test_type_reference_count_is_restored_when_a_queue_dies():
    def made():
        queue = PriorityQueue()
        queue.push(1, "x")
        return queue

    before = sys.getrefcount(PriorityQueue)
    queue = on_own_thread(made)
    assert sys.getrefcount(PriorityQueue) == before + 1
    del queue
    assert sys.getrefcount(PriorityQueue) == before


def test_dealloc_while_an_exception_propagates_keeps_that_exception():
    log = []
    raised = ValueError("on the way out")

    def fail_with_a_full_queue():
        queue = PriorityQueue()
        queue.push(1, Tracked("released during unwinding", log))
        raise raised

    with pytest.raises(ValueError) as caught:
        fail_with_a_full_queue()
    assert caught.value is raised
    caught.value.__traceback__ = None  # the frame holding the queue goes with the traceback
    del caught
    gc.collect()
    assert log == ["released during unwinding"]


def test_queue_holding_itself_is_never_freed():
    log = []
    queue = PriorityQueue()
    queue.push(0, queue)
    queue.push(1, Tracked("inside a cycle", log))
    address = id(queue)
    del queue
    gc.collect()
    assert log == []  # not tracked by the cycle collector: the cycle stays, by design
    # Break the cycle by hand (the queue is still alive), so that the process does not end
    # with the module's memory leaked: the leak checker of the sanitized run would report it.
    queue = ctypes.cast(address, ctypes.py_object).value
    assert queue.pop() is queue
    queue.pop()
    assert log == ["inside a cycle"]


# --- growth that cannot be served -----------------------------------------------------------

EXHAUSTION = CHILDREN / "memory_exhaustion.py"


@not_on_windows(
    "the address-space limit is resource.setrlimit(), which Windows lacks; its own means, a job "
    "object's memory limit, is accepted by Wine but not applied, so it could not be tested here"
)
def test_memory_exhaustion_raises_memory_error_and_keeps_every_entry():
    done = run_python(EXHAUSTION, timeout=300)
    if done.stdout.startswith("SKIP"):
        pytest.skip(done.stdout.strip())
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("OK")
    assert done.stderr == "", "a refused growth is no internal failure: no report"


OVERSIZED = CHILDREN / "oversized_growth.py"


@pytest.mark.parametrize(
    "capacity, outcome, poisoned",
    [
        (2**59, ["NativePanic", ["capacity overflow"]], 1),
        (2**58, ["NativePanic", ["capacity overflow"]], 1),
        # Doubling stays just within the byte limit: the allocator is asked, and refuses.
        (2**58 - 1, ["MemoryError", []], 0),
    ],
    ids=["2**59", "2**58", "2**58-1"],
)
def test_growth_beyond_the_size_limit(capacity, outcome, poisoned):
    done = run_python(OVERSIZED, capacity)
    assert done.returncode == 0, done.stderr
    after = json.loads(done.stdout)
    assert after["outcome"] == outcome
    assert after["refcount_delta"] == 0
    assert after["poisoned"] == poisoned
    assert (after["lock_word"], after["borrow_count"], after["unchanged"]) == (0, 0, True)
    if not poisoned:
        assert after["still_works"] is True


# A type made by native code (ctypes here) that gives its instances, a bare object header each,
# the queue type's deallocation slot: the slot destroys no store, which such an instance does
# not have, says so on standard error, and frees the instance as its type says. Destroying a
# store read past the header would free or corrupt a neighbouring object.
def test_deallocation_of_a_foreign_type_destroys_no_store():
    count = 200
    done = run_python(CHILDREN / "foreign_dealloc.py", count, owned_at_exit=True)
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stderr[-2000:]}"
    facts = json.loads(done.stdout)
    before = facts["before"]
    assert facts == {"before": before, "made": before + count, "after": before, "intact": True}
    reports = parse_reports(done.stderr)
    assert [report.message for report in reports] == [FOREIGN_DEALLOC] * count
    assert all(report.file == "src/surface/queue_type.cpp" for report in reports)


FOREIGN_DEALLOC = (
    "the PriorityQueue deallocation slot was reached with an instance of another type: it is "
    "freed as its type says, and no queue's store is destroyed"
)


# --- a call's hold on its instance ------------------------------------------------------------


class Index:
    def __init__(self, behaviour):
        self.behaviour = behaviour

    def __index__(self):
        return self.behaviour()


def through_attribute(holder, priority):
    holder[0].push(priority, "pushed")


def through_bound_method(holder, priority):
    push = holder[0].push
    push(priority, "pushed")


def through_descriptor(holder, priority):
    PriorityQueue.push(holder[0], priority, "pushed")


def through_vectorcall_method(holder, priority):
    operator.methodcaller("push", priority, "pushed")(holder[0])  # PyObject_VectorcallMethod


def through_overwritten_local(holder, priority):
    queue = holder.pop()  # the frame's local is the last reference; __index__ overwrites it
    priority.frame = sys._getframe()
    queue.push(priority, "pushed")


@pytest.mark.parametrize(
    "call",
    [
        through_attribute,
        through_bound_method,
        through_descriptor,
        through_vectorcall_method,
        through_overwritten_local,
    ],
)
def test_the_instance_outlives_a_call_that_drops_every_other_reference(call):
    """On every path into a method the caller holds the receiver for the whole call: the
    free-threaded build takes no reference of its own and relies on it (the GIL build takes one
    as well). The priority's __index__ drops every reference that the program holds, the frame's
    local included; the queue must be freed only after the call, with the pushed item in it."""
    log = []
    holder = [PriorityQueue()]
    holder[0].push(0, Tracked("queue freed", log))

    def let_go():
        holder.clear()
        frame = getattr(priority, "frame", None)
        if frame is not None:
            frame.f_locals["queue"] = None
            del priority.frame
        log.append("every reference dropped")
        return 1

    priority = Index(let_go)
    call(holder, priority)
    log.append("call returned")
    gc.collect()
    assert log[0] == "every reference dropped", log
    assert "queue freed" in log and not holder


def test_deallocation_never_meets_a_running_call():
    """A native caller that holds no reference to the receiver and lets the last one go inside
    the call breaks the calling convention. The GIL build's own reference keeps the queue alive
    until the call ends; the free-threaded one, which takes none, finds at deallocation that a
    call on this thread is inside the queue, reports it and leaves the queue allocated. Either
    way the running push never meets freed memory."""
    done = run_python(CHILDREN / "call_without_reference.py", owned_at_exit=True)
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stderr[-2000:]}"
    log = json.loads(done.stdout)
    reports = parse_reports(done.stderr)
    if FREE_THREADED:
        assert log == ["last reference gone", "push returned"]
        assert [report.message for report in reports] == [DEALLOC_INSIDE_CALL]
    else:
        assert log == ["last reference gone", "queue freed", "push returned"]
        assert reports == []


DEALLOC_INSIDE_CALL = (
    "a PriorityQueue's last reference went while a push or pop on it was running on the same "
    "thread, whose caller held none: the queue is left allocated, with its items"
)


def test_refused_and_nested_calls_leave_no_call_recorded():
    """Every call ends its hold on the queue on every path: a refused conversion, an exception
    from __index__, a nested call. Free-threaded, a hold left behind would make deallocation
    take the queue for one still in use and keep it, so its item would never be finalised."""
    log = []
    queue = PriorityQueue()
    queue.push(100, Tracked("item finalised", log))  # above everything the calls pop
    queue.push(1, "popped by the nested call")
    refused(queue.push, "not a priority", None)
    refused(queue.push, Index(lambda: 1 / 0), None)
    queue.push(Index(lambda: 2 if queue.pop() == "popped by the nested call" else 0), None)
    assert log == []
    queue = None  # the last reference
    assert log == ["item finalised"]
