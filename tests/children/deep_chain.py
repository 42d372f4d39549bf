"""Child of test_deep_nesting.py: frees a chain of DEPTH queues, each holding the next (or a
list and tuple around it, as WRAP says), in a thread with a STACK_SIZE stack when not 0.
Arguments: DEPTH WRAP STACK_SIZE. Prints "freed"."""

import sys
import threading
import weakref

from conftest import on_own_thread
from velmora_native import PriorityQueue

DEPTH, WRAP, STACK_SIZE = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])

WRAPS = {
    "queue": lambda level, inner: inner,
    "list and tuple": lambda level, inner: [(inner,)] if level % 2 else inner,
    # Long runs of queues between the containers whose deallocation the interpreter bounds.
    "sparse lists and tuples": lambda level, inner: (
        [inner] if level % 4000 == 0 else (inner, None) if level % 4000 == 2000 else inner
    ),
}


class Leaf:
    pass


def build(depth, wrap):
    leaf = Leaf()
    released = []
    watch = weakref.ref(leaf, lambda _: released.append(True))
    inner = leaf
    for level in reversed(range(depth)):
        queue = PriorityQueue()
        queue.push(level, wrap(level, inner))
        inner = queue
    return inner, watch, released


def free_chain(depth, wrap_name):
    before = sys.getrefcount(PriorityQueue)
    # Built on a thread of its own, so that the type's count holds every queue of the chain
    # (each instance holds one) on a free-threaded interpreter too; freed here.
    head, watch, released = on_own_thread(build, depth, WRAPS[wrap_name])
    assert sys.getrefcount(PriorityQueue) == before + depth, "the count misses queues"
    del head
    assert released == [True] and watch() is None, "the leaf was not released"
    assert sys.getrefcount(PriorityQueue) == before, "a queue was not freed"


if STACK_SIZE:
    threading.stack_size(STACK_SIZE)
    failures = []

    def body():
        try:
            free_chain(DEPTH, WRAP)
        except BaseException as exc:  # noqa: BLE001 - reported to the parent, whatever it is
            failures.append(repr(exc))

    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    assert not failures, failures
else:
    free_chain(DEPTH, WRAP)
print("freed")
