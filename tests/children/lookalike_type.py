"""Child of test_binding.py: a type made with ctypes from the module's deallocation and creation
slots is refused by __new__, push and pop. Prints "refused"."""

import ctypes
import sys

from conftest import call_pop, call_push, refused
from velmora_native import PriorityQueue

Py_tp_dealloc, Py_tp_new = 52, 65
api = ctypes.pythonapi
api.PyType_GetSlot.restype = ctypes.c_void_p
api.PyType_GetSlot.argtypes = [ctypes.py_object, ctypes.c_int]


class Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]


class TypeTemplate(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("basicsize", ctypes.c_int),
        ("itemsize", ctypes.c_int),
        ("flags", ctypes.c_uint),
        ("slots", ctypes.POINTER(Slot)),
    ]


slots = (Slot * 3)(
    Slot(Py_tp_dealloc, api.PyType_GetSlot(PriorityQueue, Py_tp_dealloc)),
    Slot(Py_tp_new, api.PyType_GetSlot(PriorityQueue, Py_tp_new)),
    Slot(0, None),
)
header = object.__basicsize__  # the object header alone: 16 bytes, 32 when free-threaded
template = TypeTemplate(b"lookalike.Lookalike", header, 0, 0, slots)
api.PyType_FromSpec.restype = ctypes.py_object
api.PyType_FromSpec.argtypes = [ctypes.POINTER(TypeTemplate)]
Lookalike = api.PyType_FromSpec(ctypes.byref(template))
assert Lookalike.__basicsize__ == header

exc = refused(Lookalike)
assert type(exc) is TypeError and exc.args == ("cannot create 'Lookalike' instances",), exc

# An instance made without the creation slot. It is never freed: its deallocation slot is the
# module's, which frees a queue's store.
api.PyType_GenericAlloc.restype = ctypes.py_object
api.PyType_GenericAlloc.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
receiver = api.PyType_GenericAlloc(Lookalike, 0)
api.Py_IncRef(ctypes.py_object(receiver))
item = object()
before = sys.getrefcount(receiver), sys.getrefcount(item)
message = ("'Lookalike' object cannot be converted to 'PriorityQueue'",)
for call, args in [(call_push, (1, item)), (call_pop, ())]:
    exc = refused(call, receiver, *args)
    assert type(exc) is TypeError and exc.args == message, exc
assert (sys.getrefcount(receiver), sys.getrefcount(item)) == before
print("refused")
