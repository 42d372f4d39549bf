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
    python3 bench/compare.py --free-threaded FT_PYTHON GIL_PYTHON [--publish]
                                                     # the free-threaded run set: 3.14t against
                                                     # the GIL 3.14 (freethreaded.py), about
                                                     # 17 minutes; publishes its own section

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


# The free-threaded run set (freethreaded.py): its cases on each of two interpreters.
FREE_THREADED = {"processes": 25, "seconds": 0.5, "threads": [1, 2, 4, 8]}
FREE_THREADED_QUICK = {"processes": 3, "seconds": 0.1, "threads": [1, 2, 4, 8]}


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


def ft_worker(config: dict, seed: str, index: int) -> dict:
    """One free-threaded run set process: its samples, and the interpreter's GIL state after
    every import the cases need (an extension that does not declare free-threading support
    turns the GIL on as it is imported)."""
    from freethreaded import cases, gil_state

    samples = cases(config["threads"], config["seconds"], seed, index)
    return {"samples": samples, "interpreter": gil_state()}


def one_process(python: str, mode: str, config: dict, seed: str, index: int) -> dict:
    out = subprocess.run(
        [python, __file__, mode, json.dumps(config), seed, str(index)],
        stdout=subprocess.PIPE,
        text=True,
        check=True,
    )
    return json.loads(out.stdout)


def run_set(config: dict, seed: str) -> list[dict]:
    """Starts the worker processes one after another; each gets a seed of its own, so the
    ranges hold the spread of the data as well as of the timing."""
    samples = []
    for k in range(config["processes"]):
        print(f"== process {k + 1}/{config['processes']}", file=sys.stderr, flush=True)
        samples.append(one_process(sys.executable, "--worker", config, f"{seed}-{k}", k))
    return samples


def ft_run_set(config: dict, seed: str, pythons: dict[str, str]) -> tuple[dict, dict]:
    """The free-threaded run set: pairs of processes, one on each interpreter of `pythons`
    ({label: path}) with the same seed, which of them goes first alternating from pair to pair.
    Returns ({label: [samples per process]}, {label: [what each process said of its
    interpreter]})."""
    samples: dict[str, list[dict]] = {label: [] for label in pythons}
    said: dict[str, list[dict]] = {label: [] for label in pythons}
    labels = list(pythons)
    for k in range(config["processes"]):
        for label in labels[k % 2 :] + labels[: k % 2]:
            print(f"== pair {k + 1}/{config['processes']}: {label}", file=sys.stderr, flush=True)
            out = one_process(pythons[label], "--ft-worker", config, f"{seed}-{k}", k)
            check_interpreter(label, out["interpreter"])
            samples[label].append(out["samples"])
            said[label].append(out["interpreter"])
    return samples, said


def check_interpreter(label: str, state: dict) -> None:
    """Exits if a process of 3.14t ended with its GIL on (once on, it stays on) or was not
    free-threaded, or one of the GIL 3.14 was: those figures would compare nothing."""
    from freethreaded_report import FT

    if label == FT and (not state["free-threaded build"] or state["GIL enabled"]):
        sys.exit(f"{state['executable']}: not free-threaded with the GIL off: {state}")
    if label != FT and state["free-threaded build"]:
        sys.exit(f"{state['executable']}: a free-threaded build, not the GIL build: {state}")


def interpreter_facts(said: dict[str, list[dict]]) -> dict[str, str]:
    """The run facts of each interpreter, which check_interpreter has held to its kind."""
    from freethreaded_report import FT, GIL

    ft, gil = said[FT][0], said[GIL][0]
    return {
        f"interpreter {FT}": f"CPython {ft['version']} free-threaded, the GIL off "
        f"at the end of every process ({ft['executable']})",
        f"interpreter {GIL}": f"CPython {gil['version']} with the GIL ({gil['executable']})",
    }


def ft_main(args, config: dict) -> int:
    """The free-threaded run set: measure (or read back), report, self-check, publish."""
    from freethreaded_report import FT, GIL, ft_advice, ft_figures, ft_tables
    from machine import load_average, machine
    from selfcheck import check

    if args.source:
        saved = json.loads(Path(args.source).read_text())
        info, config, samples = saved["machine"], saved["config"], saved["samples"]
    else:
        info = machine()
        for key in ("interpreter", "switch interval", "packages"):
            info.pop(key)  # the driver's own: each interpreter's are below
        pythons = dict(zip((FT, GIL), args.free_threaded))
        started = time.perf_counter()
        samples, said = ft_run_set(config, args.seed, pythons)
        info.update(interpreter_facts(said))
        info["load average at the end"] = load_average()
        info["duration"] = f"{time.perf_counter() - started:.0f} s"
    figs = ft_figures(samples)
    pick = ft_advice(figs)
    text = "### Which queue to pick on free-threaded CPython\n\n" + pick + "\n\n"
    text += ft_tables(figs, info, config)
    published = Path(args.published or DOCS / "performance-freethreaded.json")
    report_lines, _ = check(figs, published)
    text += f"\n### Self-check ({config['mode']} run set against the published one)\n\n```\n"
    text += "\n".join(report_lines) + "\n```\n"
    print(text)
    print(report_lines[0], file=sys.stderr)
    if args.markdown:
        Path(args.markdown).write_text(text)
    record = {"machine": info, "config": config, "figures": figs}
    if args.json:
        Path(args.json).write_text(json.dumps(dict(record, samples=samples), indent=1))
    if args.publish and config["mode"] != "free-threaded":
        print("a quick run set is not one to publish: nothing published", file=sys.stderr)
    elif args.publish:
        (DOCS / "performance-freethreaded.json").write_text(published_json(record))
        replace_block(DOCS / "performance.md", "freethreaded", ft_tables(figs, info, config))
        replace_block(DOCS / "performance.md", "pick-freethreaded", pick)
        print("published: docs/performance-freethreaded.json, docs/performance.md", file=sys.stderr)
    return 0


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
    if len(sys.argv) == 5 and sys.argv[1] in ("--worker", "--ft-worker"):
        sys.path.insert(0, str(HERE))
        run = worker if sys.argv[1] == "--worker" else ft_worker
        print(json.dumps(run(json.loads(sys.argv[2]), sys.argv[3], int(sys.argv[4]))))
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
        help="the run set the self-check compares with (default: the published one, "
        "docs/performance.json or docs/performance-freethreaded.json)",
    )
    parser.add_argument("--seed", default="velmora", help="seed of the workload data")
    parser.add_argument(
        "--free-threaded",
        nargs=2,
        metavar=("FT_PYTHON", "GIL_PYTHON"),
        help="the free-threaded run set instead, on these two interpreters (3.14t and the GIL "
        "3.14, each with this module installed)",
    )
    args = parser.parse_args()
    saved_mode = json.loads(Path(args.source).read_text())["config"]["mode"] if args.source else ""
    if args.free_threaded or saved_mode.startswith("free-threaded"):
        config = dict(FREE_THREADED_QUICK if args.quick else FREE_THREADED)
        config["processes"] = max(3, args.processes or config["processes"])
        config["mode"] = "free-threaded quick" if args.quick else "free-threaded"
        return ft_main(args, config)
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
    report_lines, _ = check(figs, Path(args.published or DOCS / "performance.json"))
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
