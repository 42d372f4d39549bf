"""Child of test_lifetime.py: push's C function called by a caller that holds no reference to the
receiver, and lets its last one go from the priority's __index__, inside the call. Prints the
order of events as JSON; the build's own report, if any, goes to standard error."""

import ctypes
import json

from conftest import FASTCALL_ON_ADDRESS, method_function
from velmora_native import PriorityQueue


class Tracked:
    def __init__(self, name, log):
        self.name, self.log = name, log

    def __del__(self):
        self.log.append(self.name)


class Index:
    def __init__(self, behaviour):
        self.behaviour = behaviour

    def __index__(self):
        return self.behaviour()


raw_push = method_function("push", FASTCALL_ON_ADDRESS)

log = []
holder = [PriorityQueue()]
holder[0].push(0, Tracked("queue freed", log))
address = id(holder[0])


def let_go():
    holder.clear()
    log.append("last reference gone")
    return 1


raw_push(address, (ctypes.py_object * 2)(Index(let_go), "pushed"), 2, None)
log.append("push returned")
print(json.dumps(log))
