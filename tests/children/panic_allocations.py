"""Child of test_failure_reports.py: push or pop on a poisoned store, attempted with each of the
interpreter's allocations refused in turn (allocation_sweep.sweep), with the free list of
one-item tuples emptied first, so that the NativePanic's argument tuple is allocated and can be
refused too. Takes the call, "push" or "pop"; prints the outcomes as JSON, one per attempt. The
failure reports go to standard error."""

import contextlib
import json
import sys

from allocation_sweep import sweep

from conftest import layout
from velmora_native import PriorityQueue

queue = PriorityQueue()
item = object()
queue.push(1, "kept")
layout(queue).poisoned = 1
CALLS = {"push": (queue.push, 2, item), "pop": (queue.pop,)}


@contextlib.contextmanager
def one_item_tuples_allocated():
    # More one-item tuples held than the interpreter keeps free (2,000), so that the next one
    # comes from the allocator.
    drained = [(object(),) for _ in range(2100)]  # not a constant: each a tuple of its own
    yield
    del drained


outcomes = sweep(
    *CALLS[sys.argv[1]], counted=(queue, item, PriorityQueue), around=one_item_tuples_allocated
)
print(json.dumps(outcomes))
