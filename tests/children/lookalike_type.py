"""Child of test_binding.py: a type made with ctypes from the module's deallocation and creation
slots is refused by __new__, push and pop. Prints "refused"."""

import ctypes
import sys

from lookalike import instance_of, lookalike_type

from conftest import call_pop, call_push, refused

Lookalike = lookalike_type("lookalike.Lookalike")

exc = refused(Lookalike)
assert type(exc) is TypeError and exc.args == ("cannot create 'Lookalike' instances",), exc

# An instance made without the creation slot. It is never freed, so that this child shows the
# receiver check alone; freeing one is test_lifetime.py's.
receiver = instance_of(Lookalike)
ctypes.pythonapi.Py_IncRef(ctypes.py_object(receiver))
item = object()
before = sys.getrefcount(receiver), sys.getrefcount(item)
message = ("'Lookalike' object cannot be converted to 'PriorityQueue'",)
for call, args in [(call_push, (1, item)), (call_pop, ())]:
    exc = refused(call, receiver, *args)
    assert type(exc) is TypeError and exc.args == message, exc
assert (sys.getrefcount(receiver), sys.getrefcount(item)) == before
print("refused")
