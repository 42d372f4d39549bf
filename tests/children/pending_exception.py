"""Child of test_deep_nesting.py: frees a deep chain while an exception is pending. Prints
"kept"."""

import sys

from conftest import on_own_thread
from velmora_native import PriorityQueue


def chain(depth):
    head = cur = PriorityQueue()
    for _ in range(depth):
        nxt = PriorityQueue()
        cur.push(0, nxt)
        cur = nxt
    return head


DEPTH = 200_000
before = sys.getrefcount(PriorityQueue)
# Built on a thread of its own, so that the type's count holds every queue of the chain on a
# free-threaded interpreter too (conftest.on_own_thread); freed here.
heads = [on_own_thread(chain, DEPTH)]
assert sys.getrefcount(PriorityQueue) == before + DEPTH + 1
try:
    sorted([1, 2], key=lambda x: heads.pop() if x == 1 else 1 / 0)
except ZeroDivisionError as exc:
    assert str(exc) == "division by zero", exc
else:
    raise AssertionError("no exception")
assert sys.getrefcount(PriorityQueue) == before
print("kept")
