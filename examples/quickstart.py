"""A short tour of velmora_native.PriorityQueue: run it and read along.

    python3 examples/quickstart.py

Each step prints what it did and checks it; the script exits non-zero if a check fails.
"""

from __future__ import annotations

import heapq
import threading
from typing import cast

from velmora_native import PriorityQueue


def check(condition: bool, what: str) -> None:
    if not condition:
        raise SystemExit(f"quickstart: check failed: {what}")


def drain(queue: PriorityQueue) -> list[object]:
    """Pop until the queue is empty (pop returns None then)."""
    items: list[object] = []
    while (item := queue.pop()) is not None:
        items.append(item)
    return items


# 1. A queue holds any Python objects under signed 32-bit priorities; the lowest comes out first.
tasks = PriorityQueue()
tasks.push(2, "write the report")
tasks.push(0, "fix the outage")
tasks.push(1, "answer the mail")
in_order = [tasks.pop() for _ in range(3)]
print("in priority order:", in_order)
check(
    in_order == ["fix the outage", "answer the mail", "write the report"], "lowest priority first"
)
print("an empty queue pops:", tasks.pop())

# 2. Among equal priorities the item pushed last comes out first.
for name in ["first", "second", "third"]:
    tasks.push(5, name)
ties = drain(tasks)
print("equal priorities, last in first out:", ties)
check(ties == ["third", "second", "first"], "last in, first out among equal priorities")

# 3. Priorities may be negative and span the whole signed 32-bit range; keywords work too.
tasks.push(priority=2**31 - 1, item="latest possible")
tasks.push(priority=-(2**31), item="earliest possible")
extremes = drain(tasks)
print("the two ends of the range:", extremes)
check(extremes == ["earliest possible", "latest possible"], "full 32-bit range")
try:
    tasks.push(2**31, "too late")
except OverflowError as error:
    print("a priority past 32 bits is refused:", error)
else:
    check(False, "2**31 must be refused")


# 4. Items are never compared, so objects without an ordering are fine.
class Job:
    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return f"Job({self.name!r})"


b, a = Job("b"), Job("a")
tasks.push(1, b)
tasks.push(1, a)
tasks.push(1, {"a dict": "works too"})
mixed = drain(tasks)
print("items that cannot be compared:", mixed)
check(mixed == [{"a dict": "works too"}, a, b], "uncomparable items keep their order")
try:
    heapq.heappush([(1, Job("b"))], (1, Job("a")))
except TypeError as error:
    print("heapq, which compares items on equal priorities, fails:", error)
else:
    check(False, "heapq was expected to compare the two Jobs")

# 5. Several threads may feed one queue at once; the queue does its own locking.
shared = PriorityQueue()
PER_THREAD = 1000


def feed(worker: int) -> None:
    for n in range(PER_THREAD):
        shared.push(n % 10, (n % 10, worker, n))


threads = [threading.Thread(target=feed, args=(w,)) for w in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
popped: list[tuple[int, int, int]] = []
for item in drain(shared):
    if not isinstance(item, tuple):  # pop() is typed `object`: narrow to what was queued
        raise SystemExit(f"quickstart: unexpected item {item!r}")
    popped.append(cast("tuple[int, int, int]", item))  # only such triples are queued
priorities = [priority for priority, _, _ in popped]
print(
    f"4 threads pushed {len(popped)} items; they popped with priorities "
    f"{priorities[0]} first and {priorities[-1]} last"
)
check(len(popped) == 4 * PER_THREAD, "every pushed item popped")
check(len(set(popped)) == len(popped), "no item popped twice")
check(priorities == sorted(priorities), "pops in non-decreasing priority")
print("quickstart: all checks passed")
