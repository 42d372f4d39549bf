"""Child of test_lifetime.py: a queue whose recorded capacity is the argument grows past the
size limit; prints the outcome as JSON."""

import json
import sys

from conftest import layout
from velmora_native import PriorityQueue

queue = PriorityQueue()
queue.push(5, "kept")
view = layout(queue)
saved = view.capacity, view.length
item = object()
base = sys.getrefcount(item)
view.capacity = view.length = int(sys.argv[1])
try:
    queue.push(0, item)
    outcome = None
except BaseException as exc:  # noqa: BLE001 - NativePanic among them, reported as it is
    outcome = [type(exc).__name__, list(exc.args)]
after = dict(
    outcome=outcome,
    refcount_delta=sys.getrefcount(item) - base,
    poisoned=view.poisoned,
    lock_word=view.lock_word,
    borrow_count=view.borrow_count,
    unchanged=[view.capacity, view.length] == [int(sys.argv[1])] * 2,
)
view.capacity, view.length = saved  # a real size again, so that destruction is sound
if not view.poisoned:
    queue.push(1, "after")
    after["still_works"] = [queue.pop(), queue.pop(), queue.pop()] == ["after", "kept", None]
print(json.dumps(after))
