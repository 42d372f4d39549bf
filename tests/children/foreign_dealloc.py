"""Child of test_lifetime.py: instances of a type made with ctypes from the module's
deallocation slot, whose record is a bare object header, are freed through that slot. Takes
how many. Prints JSON facts: the type's reference count before, with the instances, and after,
and whether objects made afterwards are intact."""

import json
import sys

from lookalike import Py_tp_dealloc, instance_of, lookalike_type

from conftest import on_own_thread

Lookalike = lookalike_type("lookalike.Lookalike", slots=(Py_tp_dealloc,))
count = int(sys.argv[1])
before = sys.getrefcount(Lookalike)
# Made on a thread of their own, so that a free-threaded interpreter has counted their references
# to the type by the time the count is read (conftest.on_own_thread says why).
instances = on_own_thread(lambda: [instance_of(Lookalike) for _ in range(count)])
made = sys.getrefcount(Lookalike)
# Neighbours in the same memory: a store destroyed past a look-alike's header would free or
# overwrite what lies there.
neighbours = [[n] for n in range(count)]
del instances
after = sys.getrefcount(Lookalike)
print(
    json.dumps(
        {
            "before": before,
            "made": made,
            "after": after,
            "intact": neighbours == [[n] for n in range(count)],
        }
    )
)
