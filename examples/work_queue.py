"""Producer and consumer threads sharing one PriorityQueue, with a clean shutdown.

    python3 examples/work_queue.py [--producers P] [--consumers C] [--tasks N]

`pop()` never blocks: it returns None when the queue is empty. A semaphore counts the queued
entries, so a consumer sleeps in `acquire()` until there is something to pop, and each
`release()` after a push lets exactly one consumer through. Shutdown queues one stop marker
per consumer, after every producer has finished, at a priority above every task's: tasks use
0 to 7 and the markers 2**31 - 1, so the markers come out after every task and no task is left
behind. (A marker at a priority that tasks use too would come out before the tasks queued
there already: equal priorities pop last in, first out.) The script checks that every task was
done exactly once and exits non-zero otherwise.

What this shape costs: the consumers run Python code (`Task.run`), and a thread that runs
Python code keeps the GIL for up to a switch interval (5 ms by default), while every push and
pop gives the GIL up and must wait to take it back. Here, one producer's 2,000 pushes beside
three such consumers took a median 62 ms (50 to 81 over 15 runs), against 4.3 ms with
`queue.PriorityQueue` in the same shape, which keeps the GIL through its calls. With consumers
that mostly wait (0.2 ms asleep per task, as on I/O) the same pushes took 11 ms, against 7.7.
Those figures are one machine's: the cost is always there, but its size varies with the
machine, its load and the tasks, so time your own program. So this shape suits workers that
wait on I/O; for CPU-bound Python tasks, run the tasks in processes
(`concurrent.futures.ProcessPoolExecutor`) or use `heapq` under a `threading.Lock`, as
docs/performance.md advises.
"""

from __future__ import annotations

import argparse
import collections
import threading
from dataclasses import dataclass

from velmora_native import PriorityQueue

LAST = 2**31 - 1  # the stop markers' priority, above every task's (0 to 7)


@dataclass(frozen=True)
class Task:
    producer: int
    number: int

    def run(self) -> int:
        return sum(i * i for i in range(self.number % 200))


class StopMarker:
    """Tells one consumer to finish. A class of its own, since a queued None pops as None."""


class WorkQueue:
    """A PriorityQueue plus a count of queued entries that consumers can wait on."""

    def __init__(self) -> None:
        self.queue = PriorityQueue()
        self.queued = threading.Semaphore(0)

    def put(self, priority: int, entry: Task | StopMarker) -> None:
        self.queue.push(priority, entry)
        self.queued.release()

    def get(self) -> Task | StopMarker:
        self.queued.acquire()  # one entry is queued for us, so pop() cannot come back empty
        entry = self.queue.pop()
        if not isinstance(entry, (Task, StopMarker)):
            raise RuntimeError(f"work_queue: unexpected entry {entry!r}")
        return entry


def produce(work: WorkQueue, producer: int, count: int) -> None:
    for number in range(count):
        work.put(number % 8, Task(producer, number))  # eight urgency levels, 0 most urgent


def consume(work: WorkQueue, done: list[tuple[Task, int]]) -> None:
    while not isinstance(task := work.get(), StopMarker):
        done.append((task, task.run()))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--producers", type=int, default=4)
    parser.add_argument("--consumers", type=int, default=3)
    parser.add_argument("--tasks", type=int, default=2500, help="per producer")
    args = parser.parse_args()

    work = WorkQueue()
    done_by: list[list[tuple[Task, int]]] = [[] for _ in range(args.consumers)]
    consumers = [threading.Thread(target=consume, args=(work, done)) for done in done_by]
    producers = [
        threading.Thread(target=produce, args=(work, p, args.tasks)) for p in range(args.producers)
    ]
    for thread in consumers + producers:
        thread.start()
    for thread in producers:
        thread.join()
    for _ in consumers:
        work.put(LAST, StopMarker())
    for thread in consumers:
        thread.join()

    every_task = [task for done in done_by for task, _ in done]
    counts = collections.Counter(every_task)
    expected = {Task(p, n) for p in range(args.producers) for n in range(args.tasks)}
    print(
        f"{args.producers} producers queued {len(expected)} tasks; "
        f"{args.consumers} consumers did {len(every_task)} "
        f"({', '.join(str(len(done)) for done in done_by)})"
    )
    if set(counts) != expected:
        raise SystemExit(f"work_queue: {len(expected - set(counts))} tasks were never done")
    if any(n != 1 for n in counts.values()):
        raise SystemExit("work_queue: some tasks were done more than once")
    if any(result != task.run() for done in done_by for task, result in done):
        raise SystemExit("work_queue: a result does not match its task")
    if work.queue.pop() is not None:
        raise SystemExit("work_queue: entries were left in the queue after shutdown")
    print("every task was done exactly once, and every thread has finished")


if __name__ == "__main__":
    main()
