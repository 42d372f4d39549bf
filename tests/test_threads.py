"""Many threads on one queue: every push lands exactly once, once the threads are done the queue
pops in order, and a thread waiting for a queue's lock does not hold the interpreter lock."""

import platform
import random
import sys
import threading
from collections import Counter

import pytest

from conftest import CHILDREN, drain, expect_output, layout, run_python, sized
from velmora_native import PriorityQueue

THREADS = 8
OPERATIONS = 10**5


def test_mixed_pushes_and_pops_from_eight_threads_lose_and_double_nothing():
    queue = PriorityQueue()
    start = threading.Barrier(THREADS)
    pushed = [[] for _ in range(THREADS)]
    popped = [[] for _ in range(THREADS)]
    errors = []

    def work(index):
        try:
            rng = random.Random(index)
            mine, got = pushed[index], popped[index]
            start.wait()
            for step in range(OPERATIONS):
                if rng.random() < 0.6:
                    priority = rng.randint(-50, 50)
                    item = (priority, index, step)  # the priority travels with the item
                    queue.push(priority, item)
                    mine.append(item)
                else:
                    item = queue.pop()
                    if item is not None:
                        got.append(item)
        except BaseException as exc:  # noqa: BLE001 - reported below, on the main thread
            errors.append(exc)

    # Every push and pop gives the interpreter lock up, so the threads interleave inside the
    # store on every call.
    workers = [threading.Thread(target=work, args=(k,)) for k in range(THREADS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert errors == []

    view = layout(queue)
    assert (view.borrow_count, view.lock_word, view.poisoned) == (0, 0, 0)
    remaining = drain(queue)
    priorities = [item[0] for item in remaining]
    assert priorities == sorted(priorities)

    all_pushed = Counter(item for items in pushed for item in items)
    all_out = Counter(item for items in popped for item in items) + Counter(remaining)
    assert max(all_pushed.values()) == 1
    assert all_out == all_pushed
    assert sum(len(items) for items in popped) > 0 and remaining


HELD_LOCK = CHILDREN / "gil_given_up_while_waiting.py"


@pytest.mark.skipif(
    sys.platform not in ("linux", "win32")
    or platform.machine().lower() not in ("x86_64", "aarch64", "amd64"),
    reason="wakes the store lock's sleepers with the system's own call: a futex on Linux, "
    "WakeByAddressSingle on Windows",
)
def test_waiting_for_the_store_lock_gives_the_interpreter_lock_up():
    done = run_python(HELD_LOCK, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "OK"


STRESS = CHILDREN / "threads_stress.py"
STRESS_OPS = sized("VELMORA_STRESS_PYTHON_OPS", 20_000, ci=5_000)


def test_threads_on_shared_and_own_queues_with_reentrant_finalisers_stay_exact():
    # In a child, so that the reference count it checks at the end is its own: eight threads on
    # one queue and then on queues of their own, with items whose release uses the queue.
    expect_output(STRESS, "exact\n", THREADS, STRESS_OPS, timeout=600)
