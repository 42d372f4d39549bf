"""Refusing one of the interpreter's allocations at a time, for the allocation sweeps: a call is
attempted with its first allocation refused, then with its second, and so on, and each attempt
must end in an exception, never in an abort. Imported by the children that sweep, in the main
interpreter or in a sub-interpreter."""

import _testcapi
import contextlib
import sys


def attempt(point, call, *args):
    """Calls call(*args) with one allocation refused, the `point`-th from now (0: the next one;
    None: none), and returns what it raised, its traceback and those of its chain dropped, or
    None when it returned. `call` should be a C function: the exception then leaves no Python
    frame on its way here."""
    # This frame's object is made before anything is refused. From 3.11 on, an exception leaving
    # a frame whose object exists makes the object of the frame below, and when that allocation
    # fails CPython drops the exception (take_ownership() in Python/frame.c): the caller then
    # sees "error return without exception set", whatever the call did.
    sys._getframe()
    if point is not None:
        _testcapi.set_nomemory(point, point + 1)
    try:
        call(*args)
    except BaseException as exc:  # noqa: BLE001 - every outcome is the caller's to judge
        _testcapi.remove_mem_hooks()
        chained = exc
        while chained is not None:
            chained.__traceback__ = None
            chained = chained.__cause__ or chained.__context__
        return exc
    _testcapi.remove_mem_hooks()
    return None


def sweep(call, *args, counted=(), settled=30, limit=2000, around=contextlib.nullcontext):
    """Attempts call(*args), which raises when nothing is refused, with each allocation in turn
    refused, from the first on, until `settled` attempts in a row raise what it raises then (by
    type and arguments), or for `limit` attempts. Returns the outcomes in order: "as unrefused",
    "returned", or the class and arguments of what was raised, with the class of its cause. The
    reference count of each object in `counted` must be the same after every attempt as before
    the first: an AssertionError says which attempt changed it. Each attempt runs inside a
    context made by `around()`, which can set up what the attempt needs."""
    with around():
        unrefused = attempt(None, call, *args)
    assert unrefused is not None, f"{call!r} returned with nothing refused"
    expected = (type(unrefused), unrefused.args)
    del unrefused
    before = [sys.getrefcount(obj) for obj in counted]
    outcomes = []
    in_a_row = 0
    for point in range(limit):
        with around():
            exc = attempt(point, call, *args)
        if exc is None:
            outcome = "returned"
        elif (type(exc), exc.args) == expected:
            outcome = "as unrefused"
        else:
            outcome = f"{type(exc).__name__}{exc.args!r}"
            if exc.__cause__ is not None:
                outcome += f" from {type(exc.__cause__).__name__}"
        del exc
        after = [sys.getrefcount(obj) for obj in counted]
        assert after == before, f"attempt {point} ({outcome}): counts {before} became {after}"
        outcomes.append(outcome)
        in_a_row = in_a_row + 1 if outcome == "as unrefused" else 0
        if in_a_row == settled:
            break
    return outcomes
