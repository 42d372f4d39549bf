#!/usr/bin/env python3
"""A/B of two builds of the module, loaded side by side in one process.

Any change to the path of a call is measured this way: both builds run the same push+pop
pairs on queues of the same size, taking turns on short slices (who goes first alternates),
so that the machine's drift between one stretch and the next falls on both alike. The result
per workload is the median over rounds of B's time divided by A's: below 1.00 means B is
faster. A build compared with a copy of itself (--control) shows the noise floor.

    python3 bench/ab.py A B            # A, B: a built velmora_native*.so, or a wheel
    python3 bench/ab.py A B --control  # also A against a copy of A
    python3 bench/ab.py A B --rounds 15 --pairs 20000

Build the two sides with, for example, `python3 -m pip wheel --no-deps -w /tmp/a .` in each
checkout. Run it with the interpreter that the numbers are for.
"""

from __future__ import annotations

import argparse
import importlib.util
import random
import shutil
import statistics
import sys
import tempfile
import time
import zipfile
from pathlib import Path

SLICES = 20


def extension_file(path: Path, work: Path, label: str) -> Path:
    """The .so to load for `path`, copied to a file of its own so that every side is a
    separate dlopen, even when two sides name the same build."""
    target = work / label / "velmora_native.abi3.so"
    target.parent.mkdir()
    if path.suffix == ".whl":
        with zipfile.ZipFile(path) as wheel:
            [name] = [
                n for n in wheel.namelist() if n.startswith("velmora_native") and n.endswith(".so")
            ]
            target.write_bytes(wheel.read(name))
    else:
        shutil.copyfile(path, target)
    return target


def load(path: Path):
    """Initialises the build at `path` and returns its module, leaving sys.modules as it was."""
    found = importlib.util.spec_from_file_location("velmora_native", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    sys.modules.pop("velmora_native", None)
    return module


def workloads(pairs: int):
    """(name, backlog size, priorities pushed in the timed pairs)."""
    rng = random.Random(1)
    return [
        ("near-empty, constant priority", 10, [0] * pairs),
        (
            "random priorities, n = 1,000",
            1000,
            [rng.randrange(-(2**31), 2**31) for _ in range(pairs)],
        ),
        ("each push at or below the lowest, n = 100,000", 100_000, [-(2**31)] * pairs),
    ]


def filled(module, backlog: int, seed: int):
    queue = module.PriorityQueue()
    rng = random.Random(seed)
    for _ in range(backlog):
        queue.push(rng.randrange(-(2**30), 2**30), None)
    return queue


def time_slice(queue, priorities) -> int:
    push, pop, item = queue.push, queue.pop, object()
    started = time.perf_counter_ns()
    for priority in priorities:
        push(priority, item)
        pop()
    return time.perf_counter_ns() - started


def compare(modules, backlog: int, priorities, rounds: int) -> list[list[float]]:
    """Per round, each side's total ns; sides take turns on every slice."""
    queues = [filled(module, backlog, seed=7) for module in modules]
    step = max(1, len(priorities) // SLICES)
    slices = [priorities[k : k + step] for k in range(0, len(priorities), step)]
    for queue in queues:  # warm both before anything is counted
        time_slice(queue, slices[0])
    totals = []
    for round_number in range(rounds):
        spent = [0] * len(queues)
        for index, chunk in enumerate(slices):
            order = list(range(len(queues)))
            if (index + round_number) % 2:
                order.reverse()
            for side in order:
                spent[side] += time_slice(queues[side], chunk)
        totals.append(spent)
    return totals


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("a", type=Path, help="the reference build (.so or .whl)")
    parser.add_argument("b", type=Path, help="the build under test (.so or .whl)")
    parser.add_argument("--control", action="store_true", help="also time A against a copy of A")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--pairs", type=int, default=40_000, help="timed push+pop pairs per round")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="velmora-ab-") as tmp:
        work = Path(tmp)
        sides = {"A": args.a, "B": args.b}
        if args.control:
            sides["A'"] = args.a
        modules = [
            load(extension_file(path, work, label.replace("'", "2")))
            for label, path in sides.items()
        ]
        labels = list(sides)
        print(
            f"CPython {sys.version.split()[0]}; {args.rounds} rounds of {args.pairs} pairs; "
            f"ratios are median(other / A) over rounds"
        )
        for name, backlog, priorities in workloads(args.pairs):
            totals = compare(modules, backlog, priorities, args.rounds)
            base = statistics.median(t[0] for t in totals) / args.pairs
            cells = [f"A {base:6.1f} ns/pair"]
            for side in range(1, len(labels)):
                ratios = sorted(t[side] / t[0] for t in totals)
                cells.append(
                    f"{labels[side]}/A {statistics.median(ratios):.3f} "
                    f"[{ratios[len(ratios) // 4]:.3f}-{ratios[(3 * len(ratios)) // 4]:.3f}]"
                )
            print(f"  {name:48s} " + "   ".join(cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
