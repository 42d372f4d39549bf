"""Child of test_lifetime.py: instances of a type made with ctypes from the module's
deallocation slot, whose record is a bare object header, are freed through that slot. Takes
how many. Prints JSON facts: the type's reference count before and after, and whether objects
made afterwards are intact."""

import json
import sys

from lookalike import Py_tp_dealloc, instance_of, lookalike_type

Lookalike = lookalike_type("lookalike.Lookalike", slots=(Py_tp_dealloc,))
count = int(sys.argv[1])
before = sys.getrefcount(Lookalike)
instances = [instance_of(Lookalike) for _ in range(count)]
# Neighbours in the same memory: a store destroyed past a look-alike's header would free or
# overwrite what lies there.
neighbours = [[n] for n in range(count)]
del instances
after = sys.getrefcount(Lookalike)
print(
    json.dumps(
        {"before": before, "after": after, "intact": neighbours == [[n] for n in range(count)]}
    )
)
