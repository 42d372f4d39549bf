"""The single-thread cells of one process: every peer on the same pairs, interleaved.

A steady cell builds each peer's queue once and keeps it for all its rounds (the workloads
stay in their state, see workloads.py). In each round the round's pairs are cut into slices
and the peers take turns slice by slice, in an order that rotates from slice to slice and
from round to round, so that a slow spell of a shared machine falls on all of them alike.
A first slice, untimed, warms each queue up. The garbage collector is off while a round is
timed, as timeit does; that spares the tuple idioms their collections.
"""

from __future__ import annotations

import gc
import sys

from peers import PEERS, in_turn
from workloads import FILLS, STEADY, Steady, fill_priorities

SLICES = 20


def slices_of(pushes: list[int]) -> list[list[int]]:
    bounds = [len(pushes) * k // SLICES for k in range(SLICES + 1)]
    return [pushes[a:b] for a, b in zip(bounds, bounds[1:]) if b > a]


def pairs_for(workload: str, n: int, base: int, budget_ns: float) -> int:
    """Pairs per round: `base`, or fewer where this queue moves entries on every push (hold,
    ascending), so that its share of a round stays near `budget_ns`."""
    per_entry = {"hold": 0.5, "ascending": 1.0}.get(workload, 0.0)  # ns, at ~16 GB/s memmove
    estimate = 250 + per_entry * n
    return max(100, min(base, int(budget_ns / estimate)))


def timed_rounds(names, states, rounds_data, hold, run_of):
    """Runs the rounds; returns {peer: [ns per pair, one per round]}."""
    samples = {name: [] for name in names}
    for r, pushes in enumerate(rounds_data):
        parts = slices_of(pushes)
        elapsed = dict.fromkeys(names, 0)
        gc.collect()
        gc.disable()
        try:
            for k, part in enumerate(parts):
                for name in in_turn(names, r + k):
                    elapsed[name] += run_of[name](states[name], part, hold)
        finally:
            gc.enable()
        for name in names:
            samples[name].append(elapsed[name] / len(pushes))
    return samples


def steady_cells(sizes, rounds, base, budget_ns, seed) -> dict[str, list[float]]:
    names = list(PEERS)
    run_of = {name: PEERS[name][1] for name in names}
    out = {}
    for workload in STEADY:
        for n in sizes:
            cell = Steady(workload, n, pairs_for(workload, n, base, budget_ns), seed)
            states = {name: PEERS[name][0](cell.fill) for name in names}
            hold = workload == "hold"
            warm = cell.pushes()[: max(1, cell.pairs // SLICES)]
            for name in names:
                run_of[name](states[name], warm, hold)
            data = [cell.pushes() for _ in range(rounds)]
            samples = timed_rounds(names, states, data, hold, run_of)
            for name, values in samples.items():
                out[f"{workload}|{n}|{name}"] = values
            del states
            print(
                f"   {workload} n={n:,}: {cell.pairs} pairs x {rounds}", file=sys.stderr, flush=True
            )
    return out


def fill_cells(sizes, rounds, seed, first) -> dict[str, list[float]]:
    """ns per push of n pushes into an empty queue, the peers taking turns, one whole fill
    each per round, the turns starting at peer `first`."""
    names = list(PEERS)
    out = {}
    for workload in FILLS:
        for n in sizes:
            pushes = fill_priorities(workload, n, seed)
            samples = {name: [] for name in names}
            for r in range(rounds):
                for name in in_turn(names, first + r):
                    gc.collect()
                    gc.disable()
                    try:
                        samples[name].append(PEERS[name][2](pushes) / n)
                    finally:
                        gc.enable()
            for name, values in samples.items():
                out[f"{workload}|{n}|{name}"] = values
            print(f"   {workload} n={n:,}: x {rounds}", file=sys.stderr, flush=True)
    return out
