"""Types made with ctypes from the module's own slots (PyType_FromSpec), whose instance record is
not a queue's: what the receiver check, __new__ and deallocation must tell from a queue by the
type alone. Imported by the children that use them: a look-alike's instance may be freed by the
module's deallocation slot, so no test makes one in the suite's own process."""

import ctypes

from velmora_native import PriorityQueue

Py_tp_dealloc, Py_tp_new = 52, 65
HEADER = object.__basicsize__  # the object header alone: 16 bytes, 32 when free-threaded

api = ctypes.pythonapi
api.PyType_GetSlot.restype = ctypes.c_void_p
api.PyType_GetSlot.argtypes = [ctypes.py_object, ctypes.c_int]
api.PyType_FromSpec.restype = ctypes.py_object
api.PyType_GenericAlloc.restype = ctypes.py_object
api.PyType_GenericAlloc.argtypes = [ctypes.py_object, ctypes.c_ssize_t]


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


api.PyType_FromSpec.argtypes = [ctypes.POINTER(TypeTemplate)]


def lookalike_type(name, slots=(Py_tp_dealloc, Py_tp_new), basicsize=HEADER):
    """A heap type called `name` (its __qualname__ is the part after the last dot) with the
    queue type's functions for `slots` and instances of `basicsize` bytes: by default, a bare
    object header, with nothing where a queue's lock and store would be."""
    table = (Slot * (len(slots) + 1))(
        *(Slot(slot, api.PyType_GetSlot(PriorityQueue, slot)) for slot in slots), Slot(0, None)
    )
    template = TypeTemplate(name.encode(), basicsize, 0, 0, table)
    made = api.PyType_FromSpec(ctypes.byref(template))
    assert made.__basicsize__ == basicsize
    return made


def instance_of(lookalike):
    """An instance of `lookalike` made without its creation slot, which refuses it."""
    return api.PyType_GenericAlloc(lookalike, 0)
