"""Child of test_deep_nesting.py: frees a chain of the given depth whose queues hold a high and
a low item around the next queue, and prints the order of the releases as JSON."""

import json
import sys
import weakref

from velmora_native import PriorityQueue


class Item:
    pass


log = []
keep = []


def tracked(name):
    item = Item()
    keep.append(weakref.ref(item, lambda _: log.append(name)))
    return item


def build(depth):
    inner = None
    for level in reversed(range(depth)):
        queue = PriorityQueue()
        queue.push(1, tracked(("low", level)))
        if inner is not None:
            queue.push(5, inner)
        queue.push(9, tracked(("high", level)))
        inner = queue
    return inner


head = build(int(sys.argv[1]))
del head
print(json.dumps(log))
