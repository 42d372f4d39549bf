"""Child of test_deep_nesting.py: two threads free deep chains at once, round after round, and
count the chains still alive when their own del returned."""

import threading
import time
import weakref

from velmora_native import PriorityQueue

ROUNDS, DEPTH = 20, 3000


class Leaf:
    pass


class GivesUp:
    def __del__(self):
        time.sleep(0)


def build():
    leaf = Leaf()
    watch = weakref.ref(leaf)
    inner = leaf
    for level in range(DEPTH):
        queue = PriorityQueue()
        queue.push(level, inner)
        if level % 100 == 0:
            queue.push(level, GivesUp())
        inner = queue
    return inner, watch


alive = []
barrier = threading.Barrier(2)


def free_chains():
    for _ in range(ROUNDS):
        head, watch = build()
        barrier.wait()
        del head
        alive.append(watch() is not None)


threads = [threading.Thread(target=free_chains) for _ in range(2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(sum(alive), "of", len(alive), "chains alive after their del")
