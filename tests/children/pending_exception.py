"""Child of test_deep_nesting.py: frees a deep chain while an exception is pending. Prints
"kept"."""

import sys

from velmora_native import PriorityQueue


def chain(depth):
    head = cur = PriorityQueue()
    for _ in range(depth):
        nxt = PriorityQueue()
        cur.push(0, nxt)
        cur = nxt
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
