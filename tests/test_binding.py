"""Refused calls: binding messages, the receiver check and the priority conversion. Every
refusal leaves the queue, the item's and the receiver's reference counts and the borrow counter
as they were."""

import ctypes
import json
import sys
import weakref

import pytest

from conftest import (
    CHILDREN,
    call_pop,
    call_push,
    expect_output,
    layout,
    on_own_thread,
    refused,
    run_python,
    stored_priorities,
)
from velmora_native import PriorityQueue

ITEM = object()  # stands for the item of a row; replaced by a fresh object per call

PUSH = "PriorityQueue.push()"
NEW = "PriorityQueue.__new__()"
LONE_SURROGATE_SHOWN = "\ufffd\ufffd\ufffd"

# For pytest-run-parallel: the hook is the process's, and every thread's reports go through it.
REPLACES_UNRAISABLE_HOOK = pytest.mark.thread_unsafe(reason="replaces sys.unraisablehook")

PUSH_REFUSALS = [
    ((1, ITEM, 3), {}, f"{PUSH} takes 2 positional arguments but 3 were given"),
    ((1, 2, 3), {"priority": 4}, f"{PUSH} takes 2 positional arguments but 3 were given"),
    ((), {}, f"{PUSH} missing 2 required positional arguments: 'priority' and 'item'"),
    ((1,), {}, f"{PUSH} missing 1 required positional argument: 'item'"),
    ((), {"item": ITEM}, f"{PUSH} missing 1 required positional argument: 'priority'"),
    ((1, ITEM), {"priority": 2}, f"{PUSH} got multiple values for argument 'priority'"),
    ((1, ITEM), {"item": 2}, f"{PUSH} got multiple values for argument 'item'"),
    ((1,), {"priority": 2}, f"{PUSH} got multiple values for argument 'priority'"),
    ((1,), {"item": ITEM, "prio": 2}, f"{PUSH} got an unexpected keyword argument 'prio'"),
    ((), {"item": ITEM, "bogus": 2}, f"{PUSH} got an unexpected keyword argument 'bogus'"),
    ((1, ITEM), {"bogus": 1, "priority": 2}, f"{PUSH} got an unexpected keyword argument 'bogus'"),
    ((1, ITEM), {"priority": 2, "bogus": 1}, f"{PUSH} got multiple values for argument 'priority'"),
    ((), {"Priority": 1, "item": ITEM}, f"{PUSH} got an unexpected keyword argument 'Priority'"),
    ((), {"priorit": 1, "item": ITEM}, f"{PUSH} got an unexpected keyword argument 'priorit'"),
    ((), {"priorityx": 1, "item": ITEM}, f"{PUSH} got an unexpected keyword argument 'priorityx'"),
    (
        (1, ITEM),
        {"\udc80": 1},
        f"{PUSH} got an unexpected keyword argument '{LONE_SURROGATE_SHOWN}'",
    ),
    ((1, ITEM), {"item\x00": 1}, f"{PUSH} got an unexpected keyword argument 'item\x00'"),
]

NEW_REFUSALS = [
    ((5,), {}, f"{NEW} takes 0 positional arguments but 1 was given"),
    ((5, 6), {}, f"{NEW} takes 0 positional arguments but 2 were given"),
    ((1,), {"a": 1}, f"{NEW} takes 0 positional arguments but 1 was given"),
    ((), {"size": 5}, f"{NEW} got an unexpected keyword argument 'size'"),
    ((), {"a": 1, "b": 2}, f"{NEW} got an unexpected keyword argument 'a'"),
    ((), {"b": 1, "a": 2}, f"{NEW} got an unexpected keyword argument 'b'"),
    ((), {1: 2}, f"{NEW} got an unexpected keyword argument '1'"),
    ((), {"\udc80": 1}, f"{NEW} got an unexpected keyword argument '{LONE_SURROGATE_SHOWN}'"),
    ((), {"a\x00b": 1}, f"{NEW} got an unexpected keyword argument 'a\x00b'"),
]


def with_item(args, kwargs, item):
    return (
        tuple(item if a is ITEM else a for a in args),
        {k: item if v is ITEM else v for k, v in kwargs.items()},
    )


def state(queue, item):
    """Reference counts and queue state that a refused call must leave as they were. Compare
    two snapshots taken at the same call depth."""
    view = layout(queue)
    return {
        "item": sys.getrefcount(item),
        "receiver": sys.getrefcount(queue),
        "borrow_count": view.borrow_count,
        "entries": stored_priorities(queue),
        "capacity": view.capacity,
        "lock_word": view.lock_word,
        "poisoned": view.poisoned,
    }


def queue_with_entries():
    """A queue that already holds entries, so that a refusal that touched them would show. Each
    test makes its own (conftest says why this is no fixture)."""
    queue = PriorityQueue()
    for priority in (3, 1, 2):
        queue.push(priority, f"p{priority}")
    return queue


@pytest.mark.parametrize("args, kwargs, message", PUSH_REFUSALS)
def test_push_binding_refusals(args, kwargs, message):
    used_queue = queue_with_entries()
    item = object()
    args, kwargs = with_item(args, kwargs, item)
    before = state(used_queue, item)
    exc = refused(used_queue.push, *args, **kwargs)
    assert state(used_queue, item) == before
    assert type(exc) is TypeError
    assert exc.args == (message,)


@pytest.mark.parametrize("args, kwargs, message", NEW_REFUSALS)
def test_new_binding_refusals(args, kwargs, message):
    before = sys.getrefcount(PriorityQueue)
    # Unpacked at the call itself: a Python helper taking **kwargs would refuse the key 1. On a
    # thread of its own, so that an instance made and left behind shows in the type's count.
    exc = on_own_thread(refused, lambda: PriorityQueue(*args, **kwargs))
    assert type(exc) is TypeError
    assert exc.args == (message,)
    assert sys.getrefcount(PriorityQueue) == before


@pytest.mark.parametrize(
    "call",
    [
        lambda: PriorityQueue(),
        lambda: PriorityQueue(**{}),
        lambda: PriorityQueue(*()),
        lambda: PriorityQueue.__new__(PriorityQueue),
    ],
    ids=["plain", "empty-dict", "empty-tuple", "dunder-new"],
)
def test_new_without_arguments_succeeds(call):
    queue = call()
    assert type(queue) is PriorityQueue
    assert layout(queue).capacity == 0


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((5, "x"), {}),
        ((5,), {"item": "x"}),
        ((), {"item": "x", "priority": 5}),
        ((), {"priority": 5, "item": "x"}),
    ],
    ids=["positional", "mixed", "item-first", "priority-first"],
)
def test_push_binds_by_position_or_keyword_in_any_order(args, kwargs):
    queue = PriorityQueue()
    queue.push(*args, **kwargs)
    assert stored_priorities(queue) == [5]
    assert queue.pop() == "x"


@REPLACES_UNRAISABLE_HOOK
def test_keyword_name_whose_str_fails_is_shown_unprintable():
    class Name(str):
        def __str__(self):
            raise ValueError("no text")

    reports = []
    hook, sys.unraisablehook = sys.unraisablehook, reports.append
    try:
        exc = refused(PriorityQueue, **{Name("size"): 1})
    finally:
        sys.unraisablehook = hook
    assert type(exc) is TypeError
    assert exc.args == (f"{NEW} got an unexpected keyword argument '<unprintable Name object>'",)
    assert len(reports) == 1
    assert type(reports[0].exc_value) is ValueError
    assert type(reports[0].object) is Name


@pytest.mark.parametrize(
    "args, kwargs",
    [((1,), {}), ((), {"a": 1}), ((None,), {"b": 2})],
    ids=["positional", "keyword", "both"],
)
def test_pop_with_arguments_is_refused_by_the_interpreter(args, kwargs):
    used_queue = queue_with_entries()
    item = object()
    before = state(used_queue, item)
    exc = refused(used_queue.pop, *args, **kwargs)
    assert state(used_queue, item) == before
    assert type(exc) is TypeError
    assert "pop()" in str(exc)
    assert used_queue.pop() == "p1"


# --- receiver check, reached by calling the methods' C functions directly -----------------


def test_direct_calls_reach_the_methods():
    queue = PriorityQueue()
    assert call_push(queue, 4, "four") is None
    assert call_pop(queue) == "four"
    assert call_pop(queue) is None


class NameMeta(type):
    """A metaclass whose classes answer __qualname__ as `qualname` says."""

    qualname = None

    def __getattribute__(cls, name):
        if name == "__qualname__":
            return type.__getattribute__(cls, "qualname")()
        return super().__getattribute__(name)


def foreign(qualname):
    return NameMeta("Foreign", (), {"qualname": staticmethod(qualname)})()


def raise_lookup():
    raise LookupError("no name")


UNKNOWN = "'<failed to extract type name>' object cannot be converted to 'PriorityQueue'"


@pytest.mark.parametrize(
    "receiver, message",
    [
        (10**30, "'int' object cannot be converted to 'PriorityQueue'"),
        (object(), "'object' object cannot be converted to 'PriorityQueue'"),
        (
            foreign(lambda: "Outer.Inner"),
            "'Outer.Inner' object cannot be converted to 'PriorityQueue'",
        ),
        (foreign(raise_lookup), UNKNOWN),
        (foreign(lambda: 42), UNKNOWN),
        (foreign(lambda: "bad\udc80name"), UNKNOWN),
    ],
    ids=["int", "object", "qualname", "qualname-raises", "qualname-not-str", "qualname-surrogate"],
)
@pytest.mark.parametrize("method", ["push", "pop"])
@pytest.mark.thread_unsafe(
    reason="counts the references to the parametrized receivers, which every thread passes"
)
def test_foreign_receiver_is_refused(method, receiver, message):
    item = object()
    before = sys.getrefcount(receiver), sys.getrefcount(item)
    if method == "push":
        exc = refused(call_push, receiver, 1, item)
    else:
        exc = refused(call_pop, receiver)
    assert type(exc) is TypeError
    assert exc.args == (message,)
    assert exc.__cause__ is None and exc.__context__ is None
    assert (sys.getrefcount(receiver), sys.getrefcount(item)) == before


def test_binding_is_checked_before_the_receiver():
    exc = refused(call_push, 5, 1, "x", 3)
    assert type(exc) is TypeError
    assert exc.args == (f"{PUSH} takes 2 positional arguments but 3 were given",)
    exc = refused(call_push, 5)
    assert exc.args == (f"{PUSH} missing 2 required positional arguments: 'priority' and 'item'",)


# --- priority conversion ------------------------------------------------------------------

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)


class Index:
    """A priority object whose __index__ runs `behaviour`."""

    def __init__(self, behaviour):
        self.behaviour = behaviour

    def __index__(self):
        return self.behaviour()


class IntSubclass(int):
    pass


@pytest.mark.parametrize(
    "priority, stored",
    [
        (-1, -1),
        (0, 0),
        (True, 1),
        (False, 0),
        (INT32_MAX, INT32_MAX),
        (INT32_MIN, INT32_MIN),
        (IntSubclass(-7), -7),
        (Index(lambda: 12), 12),
        (Index(lambda: -1), -1),
    ],
    ids=[
        "minus-one",
        "zero",
        "True",
        "False",
        "int32-max",
        "int32-min",
        "int-subclass",
        "index",
        "index-minus-one",
    ],
)
def test_accepted_priorities(priority, stored):
    queue = PriorityQueue()
    queue.push(priority, "x")
    assert stored_priorities(queue) == [stored]


def interpreters_refusal(value):
    """What the interpreter's own conversion to a 64-bit C integer raises for `value`: to a C
    long where that has 64 bits, else (Windows) to a long long."""
    if ctypes.sizeof(ctypes.c_long) == 8:
        convert, result = ctypes.pythonapi.PyLong_AsLong, ctypes.c_long
    else:
        convert, result = ctypes.pythonapi.PyLong_AsLongLong, ctypes.c_longlong
    convert.argtypes, convert.restype = [ctypes.py_object], result
    return refused(convert, value)


def refused_push(queue, priority):
    """Pushes a fresh item under `priority`, which must be refused without changing anything."""
    item = object()
    before = state(queue, item)
    exc = refused(queue.push, priority, item)
    assert state(queue, item) == before
    return exc


def raising(exc):
    def behaviour():
        raise exc

    return behaviour


@pytest.mark.parametrize(
    "priority",
    [
        INT32_MAX + 1,
        INT32_MIN - 1,
        2**40,
        -(2**40),
        2**63 - 1,
        -(2**63),
        Index(lambda: INT32_MAX + 1),
    ],
    ids=["2**31", "-2**31-1", "2**40", "-2**40", "2**63-1", "-2**63", "index-2**31"],
)
def test_outside_int32_is_the_modules_own_overflow(priority):
    used_queue = queue_with_entries()
    exc = refused_push(used_queue, priority)
    assert type(exc) is OverflowError
    assert exc.args == ("out of range integral type conversion attempted",)
    assert exc.__cause__ is None and exc.__context__ is None


@pytest.mark.parametrize(
    "priority", [2**63, -(2**63) - 1, 2**100], ids=["2**63", "-2**63-1", "2**100"]
)
def test_beyond_64_bits_is_the_interpreters_overflow_unchanged(priority):
    used_queue = queue_with_entries()
    exc = refused_push(used_queue, priority)
    reference = interpreters_refusal(priority)
    assert type(exc) is type(reference) is OverflowError
    assert exc.args == reference.args


def raise_type_error():
    raise TypeError("plain")  # a new one each time: a kept instance would keep its frames alive


@pytest.mark.parametrize(
    "priority",
    ["5", 1.5, None, b"1", Index(lambda: "5"), Index(raise_type_error)],
    ids=["str", "float", "None", "bytes", "index-returns-str", "index-raises-TypeError"],
)
def test_type_error_is_remapped_to_name_the_parameter(priority):
    used_queue = queue_with_entries()
    exc = refused_push(used_queue, priority)
    reference = interpreters_refusal(priority)
    assert type(reference) is TypeError
    assert type(exc) is TypeError and exc is not reference
    assert exc.args == (f"argument 'priority': {reference}",)
    assert exc.__cause__ is None
    assert exc.__suppress_context__ is True
    assert exc.__context__ is None


@pytest.mark.parametrize("priority", ["5", Index(raise_type_error)], ids=["str", "index-raises"])
def test_remapped_type_error_takes_the_handled_exception_as_context(priority):
    # Refused inside an except block, the module's TypeError chains to the exception being
    # handled, as the interpreter's own refusal does.
    used_queue = queue_with_entries()
    handled = KeyError("being handled")
    try:
        raise handled
    except KeyError:
        exc = refused_push(used_queue, priority)
        reference = interpreters_refusal(priority)
    assert reference.__context__ is handled
    assert type(exc) is TypeError
    assert exc.__context__ is handled and exc.__suppress_context__ is True


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize(
    "make, text, unraisable",
    [
        (lambda: TypeError(Unprintable()), "<unprintable TypeError object>", 1),
        (lambda: TypeError("bad\udc80text"), f"bad{LONE_SURROGATE_SHOWN}text", 0),
        (lambda: TypeError(), "", 0),
        (lambda: TypeError("two", "args"), "('two', 'args')", 0),
    ],
    ids=["str-raises", "lone-surrogate", "no-args", "two-args"],
)
@REPLACES_UNRAISABLE_HOOK
def test_remapped_message_renders_the_original(make, text, unraisable):
    used_queue = queue_with_entries()

    def raise_new():
        raise make()

    reports = []  # types only: the report's traceback would keep the call's frames alive
    hook = sys.unraisablehook
    sys.unraisablehook = lambda report: reports.append(
        (type(report.exc_value), type(report.object))
    )
    try:
        exc = refused_push(used_queue, Index(raise_new))
    finally:
        sys.unraisablehook = hook
    assert type(exc) is TypeError
    assert exc.args == (f"argument 'priority': {text}",)
    assert reports == [(ValueError, TypeError)] * unraisable


class SubTypeError(TypeError):
    pass


@pytest.mark.parametrize(
    "make",
    [lambda: SubTypeError("subclass"), lambda: ValueError("value"), lambda: OverflowError("mine")]
    + [KeyboardInterrupt],
    ids=["TypeError-subclass", "ValueError", "OverflowError", "KeyboardInterrupt"],
)
def test_other_exceptions_from_index_pass_unchanged(make):
    used_queue = queue_with_entries()
    # Made per call: the traceback of an instance that threads raise at once would hold the
    # frames, and so the items, of whichever thread raised it last.
    raised = make()
    exc = refused_push(used_queue, Index(raising(raised)))
    assert exc is raised


def test_remapped_type_error_keeps_the_original_cause():
    used_queue = queue_with_entries()

    def chained():
        try:
            raise ValueError("underneath")
        except ValueError as cause:
            raise TypeError("on top") from cause

    exc = refused_push(used_queue, Index(chained))
    assert type(exc) is TypeError
    assert exc.args == ("argument 'priority': on top",)
    assert type(exc.__cause__) is ValueError and exc.__cause__.args == ("underneath",)
    assert exc.__suppress_context__ is True
    assert exc.__context__ is None


class Held:
    pass


# The TypeError that the module rewords is dropped, and with it its traceback, the frames of
# __index__ and what they hold. Where rendering it fails (its text raises NativePanic, which is
# resumed), it is dropped while that failure propagates, and the release is put off until the
# failure has been caught. Either way what those frames held is gone when the call returns.
@pytest.mark.parametrize("text", ["returns", "raises ValueError", "raises NativePanic"])
@REPLACES_UNRAISABLE_HOOK
def test_what_a_reworded_exception_held_is_gone_when_the_call_returns(text, monkeypatch):
    used_queue = queue_with_entries()
    panic = next(c for c in BaseException.__subclasses__() if c.__name__ == "NativePanic")
    watched = []
    # Only the text of a report: the report itself holds the original.
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(str(report.exc_value)))

    def watch():
        held = Held()
        watched.append(weakref.ref(held))
        return held

    class Text:
        def __str__(self):
            if text == "raises ValueError":
                raise ValueError("no text")
            if text == "raises NativePanic":
                raise panic("no text")
            return "text"

    def inner():
        kept = watch()
        raise TypeError(Text())
        assert kept

    def outer():
        kept = watch()
        inner()
        assert kept

    class Priority:
        def __index__(self):
            outer()

    try:
        used_queue.push(Priority(), "x")
    except BaseException as exc:  # noqa: BLE001 - NativePanic derives from BaseException
        alive = [ref() is not None for ref in watched]
        assert type(exc) is (panic if text == "raises NativePanic" else TypeError), exc
    else:
        pytest.fail("the push was accepted")
    assert alive == [False, False]
    assert reports == (["no text"] if text == "raises ValueError" else [])


def test_index_may_use_the_same_queue():
    used_queue = queue_with_entries()
    seen = {}

    def pop_then_push():
        seen["borrow_count"] = layout(used_queue).borrow_count
        seen["popped"] = used_queue.pop()
        used_queue.push(0, "pushed from __index__")
        return 2

    used_queue.push(Index(pop_then_push), "outer")
    assert seen == {"borrow_count": 1, "popped": "p1"}
    assert layout(used_queue).borrow_count == 0
    assert stored_priorities(used_queue) == [3, 2, 2, 0]
    assert [used_queue.pop() for _ in range(5)] == [
        "pushed from __index__",
        "outer",
        "p2",
        "p3",
        None,
    ]


# A type made by native code (ctypes here) that reuses the module's deallocation and creation
# slots but has a record of a bare object header, with nothing where a queue's lock and store
# would be. The module must tell it from a queue by the type alone: reading its instance as a
# queue reads a neighbouring object's memory as the lock word, which hangs or crashes the child.
LOOKALIKE = CHILDREN / "lookalike_type.py"


def test_type_that_reuses_the_module_slots_is_refused():
    expect_output(LOOKALIKE, "refused\n", timeout=60, owned_at_exit=True)


# Each refusal that the module words, attempted with the interpreter's allocations refused one
# at a time (tests/allocation_sweep.py), in a child: a refusal that cannot be worded for lack of
# memory raises MemoryError, never ends the process, and leaves every count as it was.
SWEPT = CHILDREN / "refused_allocations.py"
SWEPT_REFUSALS = [
    "too many arguments",
    "missing arguments",
    "unexpected keyword",
    "multiple values",
    "priority out of range",
    "priority of the wrong type",
    "priority whose __index__ raises with a cause",
    "foreign receiver",
    "__new__ with an argument",
    "__new__ of a foreign type",
]


def interpreters_own_outcome(outcome, own_conversion):
    """What CPython itself raises when the refused allocation is its own, before the module
    is reached: ctypes cannot convert the foreign receiver for the C function; or PyErr_Format
    cannot make the text of the conversion's TypeError and raises it without one, as some
    versions do (3.10.13 and Debian's 3.11.2, not 3.11.7), when the module renames it
    faithfully. `own_conversion` is the sweep of operator.index("5"), which shows whether this
    interpreter does."""
    if outcome.startswith("ArgumentError('argument ") and "MemoryError" in outcome:
        return True
    return "TypeError()" in own_conversion and outcome == "TypeError(\"argument 'priority': \",)"


@pytest.mark.parametrize("refusal", SWEPT_REFUSALS)
def test_a_refusal_without_memory_for_its_message_raises_memory_error(refusal):
    done = run_python(SWEPT, refusal, owned_at_exit=True)
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stderr[-3000:]}"
    outcomes, after, own_conversion = map(json.loads, done.stdout.splitlines())
    unexpected = [
        (point, outcome)
        for point, outcome in enumerate(outcomes)
        if outcome not in ("as unrefused", "MemoryError()")
        and not interpreters_own_outcome(outcome, own_conversion)
    ]
    assert unexpected == [], outcomes
    assert "MemoryError()" in outcomes
    assert outcomes[-30:] == ["as unrefused"] * 30, "the sweep never got past the refusal"
    assert after == ["kept", None]
    assert done.stderr == ""
