"""A short tour of velmora_native.PriorityQueue: run it and read along."""

import threading

from velmora_native import PriorityQueue

# A queue holds any Python objects under signed 32-bit priorities; the lowest comes out first.
tasks = PriorityQueue()
tasks.push(2, "write the report")
tasks.push(0, "fix the outage")
tasks.push(1, "answer the mail")
print("in priority order:", [tasks.pop() for _ in range(3)])
print("an empty queue pops:", tasks.pop())

# Among equal priorities the item pushed last comes out first.
for name in ["first", "second", "third"]:
    tasks.push(5, name)
print("equal priorities, last in first out:", [tasks.pop() for _ in range(3)])


# Items are never compared, so objects without an ordering are fine.
class Job:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Job({self.name!r})"


tasks.push(1, Job("b"))
tasks.push(1, Job("a"))
tasks.push(1, {"a dict": "works too"})
print("items that cannot be compared:", [tasks.pop() for _ in range(3)])

# Several threads may feed one queue at once; the queue does its own locking.
shared = PriorityQueue()


def feed(worker):
    for n in range(1000):
        shared.push(n % 10, (worker, n))


threads = [threading.Thread(target=feed, args=(w,)) for w in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
popped = []
while (item := shared.pop()) is not None:
    popped.append(item)
print(f"4 threads pushed {len(popped)} items; the first popped has priority {popped[0][1] % 10}, "
      f"the last {popped[-1][1] % 10}")
