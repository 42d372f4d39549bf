"""The workloads of the single-thread cells: what a queue holds first and what each pair pushes.

Every peer gets the very same numbers. A steady cell keeps its queues from round to round, so
that each workload below stays in the state it describes for as long as it is timed:

    hold        the hold model: pop the lowest p, push p + a random increment. The entries sit
                at "now plus an exponential delay", the delay's mean proportional to n, so a
                push lands at a uniformly random rank and the queue keeps its size and shape
                however long it runs.
    ascending   every push above every priority present (a sliding window: the worst case
                for a sorted array, every entry moves).
    descending  every push at or below the lowest present (nothing moves).
    constant    one priority for everything.

A fill cell times n pushes into an empty queue: uniform random priorities, or the same
priorities in descending order.
"""

from __future__ import annotations

import random

I32_MIN, I32_MAX = -(2**31), 2**31 - 1
STEADY = ("hold", "ascending", "descending", "constant")
FILLS = ("fill-random", "fill-descending")
TITLES = {
    "hold": "hold model: pop p, push p + random delay",
    "ascending": "each push above all present",
    "descending": "each push at or below the lowest",
    "constant": "one priority for all",
    "fill-random": "n random pushes into an empty queue",
    "fill-descending": "n pushes in descending order",
}


def hold_mean(n: int) -> int:
    """Mean delay of the hold model at size n. The clock advances by about mean / n per pair,
    so a mean proportional to n keeps a long run inside the 32-bit priorities while the
    priorities present stay spread (few ties) at every size."""
    return 64 * max(n, 10)


class Steady:
    """One steady cell's data: the fill, then for each round the pairs' numbers. For hold the
    numbers are increments; for the others they are the priorities pushed."""

    def __init__(self, workload: str, n: int, pairs: int, seed: str):
        self.workload, self.n, self.pairs = workload, n, pairs
        self.rng = random.Random(f"{seed}-{workload}-{n}")
        self.next_round = 0
        if workload == "hold":
            mean = hold_mean(n)
            self.fill = [I32_MIN + int(self.rng.expovariate(1 / mean)) for _ in range(n)]
        elif workload in ("ascending", "descending"):
            self.fill = list(range(n))
        elif workload == "constant":
            self.fill = [0] * n
        else:
            raise ValueError(workload)

    def pushes(self) -> list[int]:
        """The numbers of the next round's pairs; ascending and descending carry on from where
        the previous round stopped, so that each push stays above (below) all present."""
        r, k = self.next_round, self.pairs
        self.next_round += 1
        if self.workload == "hold":
            mean = hold_mean(self.n)
            return [int(self.rng.expovariate(1 / mean)) for _ in range(k)]
        if self.workload == "ascending":
            start = self.n + r * k
            return list(range(start, start + k))
        if self.workload == "descending":
            start = -1 - r * k
            return list(range(start, start - k, -1))
        return [0] * k


def fill_priorities(workload: str, n: int, seed: str) -> list[int]:
    rng = random.Random(f"{seed}-{workload}-{n}")
    priorities = [rng.randint(I32_MIN, I32_MAX) for _ in range(n)]
    if workload == "fill-descending":
        priorities.sort(reverse=True)
    return priorities
