"""Child of test_binding.py: one refusal that the module words, attempted with each of the
interpreter's allocations refused in turn (allocation_sweep.sweep). Takes the refusal's name;
prints the outcomes as JSON, one per attempt, then the queue's contents after the sweep, then
the outcomes of the same sweep of operator.index("5")."""

import functools
import json
import operator
import sys

from allocation_sweep import sweep
from lookalike import lookalike_type

from conftest import NOARGS, method_function
from velmora_native import PriorityQueue

queue = PriorityQueue()
queue.push(7, "kept")
item = object()
receiver = object()
pop = method_function("pop", NOARGS)
cause = ValueError("the cause")


class Index:
    def __index__(self):
        raise TypeError("not today") from cause


REFUSALS = {
    "too many arguments": (queue.push, 1, item, 3),
    "missing arguments": (queue.push,),
    "unexpected keyword": (functools.partial(queue.push, 1, item, prio=2),),
    "multiple values": (functools.partial(queue.push, 1, item, priority=2),),
    "priority out of range": (queue.push, 2**31, item),
    "priority of the wrong type": (queue.push, "5", item),
    "priority whose __index__ raises with a cause": (queue.push, Index(), item),
    "foreign receiver": (pop, receiver, None),
    "__new__ with an argument": (PriorityQueue, 5),
    "__new__ of a foreign type": (lookalike_type("lookalike.Lookalike"),),
}
outcomes = sweep(*REFUSALS[sys.argv[1]], counted=(queue, item, receiver, cause, PriorityQueue))
print(json.dumps(outcomes))
print(json.dumps([queue.pop(), queue.pop()]))
# The interpreter's own refusal of a str as an integer, the TypeError that the module renames.
print(json.dumps(sweep(operator.index, "5")))
