"""Child of test_threads.py: a thread waiting for a held store lock gives the interpreter lock
up. Prints "OK"."""

import ctypes
import platform
import sys
import threading
import time

from conftest import CALLS_IN_RECORD, QueueLayout, layout, let_go_of_lock, lock_sleepers
from velmora_native import PriorityQueue


def wake_one(word):
    """Wakes one thread sleeping on the lock word at address `word`, as the holder's release
    does: a futex on Linux, WakeByAddressSingle on Windows."""
    if sys.platform == "win32":
        synch = ctypes.WinDLL("api-ms-win-core-synch-l1-2-0")
        synch.WakeByAddressSingle(word)
        return
    sys_futex = {"x86_64": 202, "aarch64": 98}[platform.machine()]
    futex_wake_private = 1 | 128
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall(
        ctypes.c_long(sys_futex),
        word,
        ctypes.c_long(futex_wake_private),
        ctypes.c_long(1),
        None,
        None,
        ctypes.c_long(0),
    )


queue = PriorityQueue()
view = layout(queue)
view.lock_word = 1  # as if another thread held the store lock

waiters = [threading.Thread(target=queue.push, args=(k, f"waiter {k}")) for k in range(2)]
for waiter in waiters:
    waiter.start()
deadline = time.monotonic() + 30
# The main thread runs Python code while both wait: they gave the interpreter lock up.
while not (view.borrow_count == 2 * CALLS_IN_RECORD and lock_sleepers(view) == 2):
    assert time.monotonic() < deadline, (view.borrow_count, view.lock_word)
    time.sleep(0.001)
other = PriorityQueue()
other.push(1, "other queue")  # another queue has its own lock
assert other.pop() == "other queue"
assert view.length == 0

let_go_of_lock(view, waking=True)  # as the holder's release would, waking one; it wakes the next
lock_word = ctypes.c_void_p(ctypes.addressof(view) + QueueLayout.lock_word.offset)
wake_one(lock_word)
for waiter in waiters:
    waiter.join(30)
    assert not waiter.is_alive()
assert (view.borrow_count, view.lock_word, view.length) == (0, 0, 2)
assert [queue.pop(), queue.pop(), queue.pop()] == ["waiter 0", "waiter 1", None]
print("OK")
