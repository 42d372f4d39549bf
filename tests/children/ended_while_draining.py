"""Child of test_deep_nesting.py: a daemon thread frees deep chains with slow finalisers while
the main thread exits. Prints "exiting"."""

import threading
import time

from velmora_native import PriorityQueue


class Slow:
    def __del__(self):
        time.sleep(0.002)


def chain(depth):
    head = cur = PriorityQueue()
    for _ in range(depth):
        nxt = PriorityQueue()
        nxt.push(1, Slow())
        cur.push(0, nxt)
        cur = nxt
    return head


started = threading.Event()


def churn():
    while True:
        head = chain(300)
        started.set()
        del head


threading.Thread(target=churn, daemon=True).start()
started.wait()
time.sleep(0.2)
print("exiting", flush=True)
