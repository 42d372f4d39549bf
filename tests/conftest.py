"""Shared fixtures. The suite runs against the installed wheel, never the build tree.

`layout(queue)` is a ctypes view of a queue's instance record, so that tests can read what
Python cannot see: the store's storage, its lock word and poisoned flag, and the borrow counter.
"""

import ctypes
import os
import subprocess
import sys
import textwrap

import pytest

import velmora_native


class QueueLayout(ctypes.Structure):
    """The instance record: object header, the store, then the borrow counter (56 bytes)."""

    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t),
        ("ob_type", ctypes.c_void_p),
        ("lock_word", ctypes.c_uint32),
        ("poisoned", ctypes.c_uint8),
        ("entries", ctypes.c_void_p),
        ("capacity", ctypes.c_uint64),
        ("length", ctypes.c_uint64),
        ("borrow_count", ctypes.c_uint64),
    ]


assert ctypes.sizeof(QueueLayout) == 56
assert QueueLayout.lock_word.offset == 16 and QueueLayout.poisoned.offset == 20
assert QueueLayout.entries.offset == 24 and QueueLayout.borrow_count.offset == 48


class EntryLayout(ctypes.Structure):
    """One queued entry: a signed 32-bit priority and the item pointer."""

    _fields_ = [("priority", ctypes.c_int32), ("item", ctypes.c_void_p)]


def layout(queue):
    """A live view of `queue`'s record; valid while the caller keeps `queue` alive."""
    assert type(queue) is velmora_native.PriorityQueue
    return QueueLayout.from_address(id(queue))


def stored_priorities(queue):
    """The priorities in storage order, first (highest) to last (lowest)."""
    view = layout(queue)
    if view.length == 0:
        return []
    entries = (EntryLayout * view.length).from_address(view.entries)
    return [entry.priority for entry in entries]


def refused(call, *args, **kwargs):
    """Calls `call`, which must raise, and returns the exception without the tracebacks of it,
    its cause and its context, so that the frames they hold do not keep the call's arguments
    alive for a reference-count comparison."""
    try:
        call(*args, **kwargs)
    except BaseException as exc:  # noqa: BLE001 - every refusal is inspected by the caller
        chained = exc
        while chained is not None:
            chained.__traceback__ = None
            chained = chained.__cause__ or chained.__context__
        return exc
    pytest.fail(f"{call!r} accepted {args!r} {kwargs!r}")


def drain(queue):
    """Pops `queue` until it is empty; returns the items in the order they came out."""
    items = []
    while (item := queue.pop()) is not None:
        items.append(item)
    return items


TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def run_python(code, timeout=120):
    """Runs `code` in a fresh interpreter of the one under test, where `from conftest import
    layout` works too; returns the completed process."""
    path = os.pathsep.join(filter(None, [TESTS_DIR, os.environ.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env={**os.environ, "PYTHONPATH": path},
    )


@pytest.fixture
def queue():
    return velmora_native.PriorityQueue()
