#!/usr/bin/env python3
"""Compare velmora_native.PriorityQueue with the priority queues a Python user already has.

One command makes the whole run set: it starts several worker processes of this script, one
after another; each one times every cell in interleaved rounds (steady.py), the threaded and
busy-neighbour cases (threads.py) and the memory per entry (memory.py). Every figure is then
the median over the processes with their range (figures.py). The report holds the machine
(processor, cores, caches, load average) and the interpreter beside the figures, and ends
with a self-check against the published run set, docs/performance.json (selfcheck.py).

    python3 bench/compare.py                         # the full run set, about 35 minutes
    python3 bench/compare.py --quick                 # about a minute, for CI
    python3 bench/compare.py --markdown out.md --plot out.png
    python3 bench/compare.py --publish               # also rewrite the published figures:
                                                     # docs/performance.{json,png} and the
                                                     # advice and tables of docs/performance.md

Run it with the interpreter, and the installed module, that the figures are for (only bench/
is on the script's path, so the installed module is the one it imports), pinned to cores of its
own if the machine is shared (taskset -c ...).
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DOCS = HERE.parent / "docs"

FULL = {
    "processes": 25,
    "rounds": 3,
    "sizes": [10, 100, 1000, 3000, 10_000, 30_000, 100_000, 1_000_000],
    "fill_sizes": [1000, 10_000, 100_000],
    "fill_rounds": 3,
    "pairs": 10_000,
    "budget_ns": 40e6,
    "threads": [1, 2, 4, 8],
    "thread_pairs": 5000,
    "thread_rounds": 1,
    "busy_seconds": 0.5,
    "busy_rounds": 1,
    "memory_entries": 1_000_000,
}
QUICK = {
    "processes": 3,
    "rounds": 3,
    "sizes": [10, 1000, 100_000],
    "fill_sizes": [1000, 10_000],
    "fill_rounds": 1,
    "pairs": 2000,
    "budget_ns": 4e6,
    "threads": [1, 2, 4],
    "thread_pairs": 2000,
    "thread_rounds": 1,
    "busy_seconds": 0.2,
    "busy_rounds": 1,
    "memory_entries": 100_000,
}


def worker(config: dict, seed: str, index: int) -> dict:
    """One process's samples: {key: [one value per round]}. Where the peers take turns a whole
    fill, round or stretch at a time, the first turn goes to the peer at the process's `index`,
    so that over the run set each goes first as often as the others, however few rounds a
    process has."""
    from memory import memory_per_entry
    from steady import fill_cells, steady_cells
    from threads import busy_neighbours, threaded

    c = config
    samples = {}
    samples.update(steady_cells(c["sizes"], c["rounds"], c["pairs"], c["budget_ns"], seed))
    samples.update(fill_cells(c["fill_sizes"], c["fill_rounds"], seed, index))
    for peer, per_entry in memory_per_entry(c["memory_entries"]).items():
        samples[f"memory|{peer}"] = [per_entry]
    print("   memory done", file=sys.stderr, flush=True)
    samples.update(threaded(c["threads"], c["thread_pairs"], c["thread_rounds"], index))
    print("   threads done", file=sys.stderr, flush=True)
    samples.update(busy_neighbours(c["busy_seconds"], c["busy_rounds"], index))
    return samples


def run_set(config: dict, seed: str) -> list[dict]:
    """Starts the worker processes one after another; each gets a seed of its own, so the
    ranges hold the spread of the data as well as of the timing."""
    samples = []
    for k in range(config["processes"]):
        print(f"== process {k + 1}/{config['processes']}", file=sys.stderr, flush=True)
        out = subprocess.run(
            [sys.executable, __file__, "--worker", json.dumps(config), f"{seed}-{k}", str(k)],
            stdout=subprocess.PIPE,
            text=True,
            check=True,
        )
        samples.append(json.loads(out.stdout))
    return samples


def published_json(record: dict) -> str:
    """The published run set, one figure to a line, so that a new one reads well as a diff."""
    figures = ",\n".join(
        f"  {json.dumps(k)}: {json.dumps(v)}" for k, v in record["figures"].items()
    )
    head = {k: v for k, v in record.items() if k != "figures"}
    return json.dumps(head, indent=1)[:-2] + ',\n "figures": {\n' + figures + "\n }\n}\n"


def replace_block(path: Path, name: str, text: str) -> None:
    """Puts `text` between the markers `<!-- bench:NAME begin -->` and `... end -->`."""
    begin, end = f"<!-- bench:{name} begin -->", f"<!-- bench:{name} end -->"
    doc = path.read_text()
    a, b = doc.index(begin) + len(begin), doc.index(end)
    path.write_text(doc[:a] + "\n" + text.rstrip("\n") + "\n" + doc[b:])


def main() -> int:
    if len(sys.argv) == 5 and sys.argv[1] == "--worker":
        sys.path.insert(0, str(HERE))
        print(json.dumps(worker(json.loads(sys.argv[2]), sys.argv[3], int(sys.argv[4]))))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a short run set, for CI")
    parser.add_argument("--processes", type=int, help="worker processes (at least 3)")
    parser.add_argument("--markdown", help="also write the report to this file")
    parser.add_argument("--plot", help="write the PNG plot here (needs matplotlib)")
    parser.add_argument("--json", help="write the run set (samples, figures, machine) here")
    parser.add_argument(
        "--from", dest="source", help="report on (and publish) a run set saved with --json"
    )
    parser.add_argument(
        "--publish", action="store_true", help="rewrite the published figures in docs/"
    )
    parser.add_argument(
        "--published",
        default=str(DOCS / "performance.json"),
        help="the run set the self-check compares with",
    )
    parser.add_argument("--seed", default="velmora", help="seed of the workload data")
    args = parser.parse_args()
    config = dict(QUICK if args.quick else FULL)
    config["processes"] = max(3, args.processes or config["processes"])
    config["mode"] = "quick" if args.quick else "full"

    from figures import aggregate
    from machine import load_average, machine
    from peers import SKIPPED
    from pick import advice
    from plot import plot
    from report import tables
    from selfcheck import check

    if args.source:
        saved = json.loads(Path(args.source).read_text())
        info, config, samples = saved["machine"], saved["config"], saved["samples"]
        args.quick = config["mode"] == "quick"
    else:
        info = machine()
        started = time.perf_counter()
        samples = run_set(config, args.seed)
        info["load average at the end"] = load_average()
        info["duration"] = f"{time.perf_counter() - started:.0f} s"
    figs = aggregate(samples)

    pick = advice(figs, config["memory_entries"])
    text = "### Which queue to pick\n\n" + pick + "\n" + tables(figs, info, config)
    if SKIPPED:
        text += "\nNot measured: " + "; ".join(SKIPPED) + ".\n"
    report_lines, _ = check(figs, Path(args.published))
    mode = "quick" if args.quick else "full"
    text += f"\n### Self-check ({mode} run set against the published one)\n\n```\n"
    if args.quick:
        text += "quick mode: fewer pairs and rounds, so only a rough comparison\n"
    text += "\n".join(report_lines) + "\n```\n"
    print(text)
    for line in report_lines[:1]:
        print(line, file=sys.stderr)
    if args.markdown:
        Path(args.markdown).write_text(text)
    record = {"machine": info, "config": config, "figures": figs}
    if args.json:
        Path(args.json).write_text(json.dumps(dict(record, samples=samples), indent=1))
    if args.plot and plot(args.plot, figs):
        print(f"plot written to {args.plot}", file=sys.stderr)
    if args.publish and args.quick:
        print("a quick run set is not one to publish: nothing published", file=sys.stderr)
    elif args.publish:
        (DOCS / "performance.json").write_text(published_json(record))
        plot(DOCS / "performance.png", figs)
        replace_block(DOCS / "performance.md", "tables", tables(figs, info, config))
        replace_block(DOCS / "performance.md", "pick", pick)
        print("published: docs/performance.{json,png,md}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    sys.exit(main())
