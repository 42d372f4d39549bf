#!/usr/bin/env python3
"""Threads sharing one queue, from 1 to 7: two builds of the module side by side, and beside them
the ceiling of the same store and lock driven by native threads without Python.

Every case runs on a queue of 1,000 entries under both workloads of workloads.py (hold: pop the
lowest p and push it back at p plus a random delay; descending: each push at or below the
lowest, popped again at once), for a fixed time, its threads started at a barrier and each
pinned to a core of its own (`os.sched_setaffinity(0, {core})` inside the thread), the first
thread on the first core given. The figure is the pairs per second of all threads together.
One thread runs twice: on the main thread and on a worker thread.

Each process runs every case once for one build; the builds' processes alternate (who goes
first rotates), so the machine's drift falls on both alike. The ceiling (bench/native/
ceiling.cpp, compiled here from this checkout's store with the system's C++ compiler) runs in
the same rotation, with GAP_NS of spinning between two calls for the interpreter's own part.

    python3.14t bench/scaling.py A.so B.so --cores 2-8            # A, B: a built module or wheel
    python3.14t bench/scaling.py A.so B.so --cores 2-8 --json out.json --repeats 5

Run it with the free-threaded interpreter that the builds are for.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from pathlib import Path

from workloads import Steady

ROOT = Path(__file__).resolve().parent.parent
ENTRIES = 1000
CHUNK = 100
WORKLOADS = ("hold", "descending")
clock = time.perf_counter


def cores_of(text: str) -> list[int]:
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out += range(int(lo), int(hi or lo) + 1)
    return out


# --- one process: one build, every case -------------------------------------------------------


def load(path: Path):
    found = importlib.util.spec_from_file_location("velmora_native", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def make_queue(module, fill):
    q = module.PriorityQueue()
    for p in sorted(fill, reverse=True):
        q.push(p, p)
    return q


def pairs_until(q, numbers, hold: bool, deadline: float) -> int:
    push, pop, done = q.push, q.pop, 0
    item = object()
    while clock() < deadline:
        if hold:
            for s in numbers:
                d = pop() + s
                push(d, d)
        else:
            for p in numbers:
                push(p, item)
                pop()
        done += len(numbers)
    return done


def case(module, workload: str, threads: int, cores: list[int], seconds: float, on_main: bool):
    cell = Steady(workload, ENTRIES, CHUNK, f"scaling-{workload}")
    q = make_queue(module, cell.fill)
    hold = workload == "hold"
    numbers = [cell.pushes() for _ in range(threads)]
    pairs_until(q, numbers[0], hold, clock() + 0.01)  # warm up
    if on_main:
        os.sched_setaffinity(0, {cores[0]})
        t0 = clock()
        done = pairs_until(q, numbers[0], hold, t0 + seconds)
        return done / (clock() - t0)
    counts = [0] * threads
    barrier = threading.Barrier(threads + 1)

    def worker(k):
        os.sched_setaffinity(0, {cores[k]})
        barrier.wait()
        counts[k] = pairs_until(q, numbers[k], hold, clock() + seconds)

    pool = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    t0 = clock()
    for t in pool:
        t.join()
    return sum(counts) / (clock() - t0)


def child(path: Path, cores: list[int], counts: list[int], seconds: float) -> dict[str, float]:
    module = load(path)
    assert not getattr(sys, "_is_gil_enabled", lambda: True)(), "the GIL is on"
    out = {}
    for workload in WORKLOADS:
        out[f"{workload}|main|1"] = case(module, workload, 1, cores, seconds, on_main=True)
        for n in counts:
            out[f"{workload}|shared|{n}"] = case(module, workload, n, cores, seconds, False)
    return out


# --- the native ceiling ---------------------------------------------------------------------


def build_ceiling(work: Path) -> Path:
    exe = work / "ceiling"
    sources = [
        ROOT / "bench/native/ceiling.cpp",
        ROOT / "src/store/store_lock.cpp",
        ROOT / "src/store/entry_store_serving.cpp",
        ROOT / "src/platform/os_linux.cpp",
        ROOT / "src/platform/os_posix.cpp",
        ROOT / "src/platform/failure_report.cpp",
    ]
    cxx = os.environ.get("CXX", "g++")
    cmd = [cxx, "-O2", "-std=c++20", f"-I{ROOT / 'src'}", "-o", str(exe), *map(str, sources)]
    subprocess.run([*cmd, "-pthread"], check=True)
    return exe


def ceiling(exe: Path, cores, counts, seconds: float, gap_ns: float) -> dict[str, float]:
    out = {}
    for workload in WORKLOADS:
        for n in counts:
            args = [str(exe), workload, str(n), str(seconds), str(gap_ns), *map(str, cores)]
            out[f"{workload}|shared|{n}"] = float(subprocess.check_output(args, text=True))
    return out


# --- the driver -----------------------------------------------------------------------------


def extension(path: Path, work: Path, label: str) -> Path:
    target = work / label / path.name
    target.parent.mkdir()
    if path.suffix == ".whl":
        with zipfile.ZipFile(path) as wheel:
            [name] = [n for n in wheel.namelist() if n.endswith(".so")]
            target = target.with_name(Path(name).name)
            target.write_bytes(wheel.read(name))
    else:
        shutil.copyfile(path, target)
    return target


def summary(values: list[float]) -> dict[str, float]:
    return {"median": statistics.median(values), "lo": min(values), "hi": max(values)}


def report(samples: dict[str, list[dict]], counts) -> dict:
    keys = [f"{w}|main|1" for w in WORKLOADS] + [
        f"{w}|shared|{n}" for w in WORKLOADS for n in counts
    ]
    figs: dict[str, dict] = {}
    for key in keys:
        for label, runs in samples.items():
            if key in runs[0]:
                figs[f"{label}|{key}"] = summary([r[key] for r in runs])
        pairs = zip(samples["A"], samples["B"])
        figs[f"B/A|{key}"] = summary([b[key] / a[key] for a, b in pairs])
        if "ceiling" in samples and key in samples["ceiling"][0]:
            figs[f"B/ceiling|{key}"] = summary(
                [b[key] / c[key] for b, c in zip(samples["B"], samples["ceiling"])]
            )
    return figs


def print_table(figs: dict, counts) -> None:
    def m(f):
        return f"{f['median'] / 1e6:.2f} ({f['lo'] / 1e6:.2f}–{f['hi'] / 1e6:.2f})"

    def r(f):
        return f"{f['median']:.2f}× ({f['lo']:.2f}–{f['hi']:.2f})"

    print("| case | workload | A, M pairs/s | B, M pairs/s | B / A | ceiling | B / ceiling |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for w in WORKLOADS:
        for key, title in [(f"{w}|main|1", "1 thread, the main thread")] + [
            (f"{w}|shared|{n}", f"{n} thread{'s' * (n > 1)} on one queue") for n in counts
        ]:
            c = figs.get(f"ceiling|{key}")
            print(
                f"| {title} | {w} | {m(figs[f'A|{key}'])} | {m(figs[f'B|{key}'])} | "
                f"{r(figs[f'B/A|{key}'])} | {m(c) if c else '–'} | "
                f"{r(figs[f'B/ceiling|{key}']) if c else '–'} |"
            )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("a", type=Path, nargs="?")
    parser.add_argument("b", type=Path, nargs="?")
    parser.add_argument("--cores", default="2-8", help="one per thread; the first for 1 thread")
    parser.add_argument("--threads", default="1,2,4,7")
    parser.add_argument("--seconds", type=float, default=0.5)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--gap-ns", type=float, default=22.0)
    parser.add_argument("--no-ceiling", action="store_true")
    parser.add_argument("--json", type=Path)
    parser.add_argument("--child", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    cores, counts = cores_of(args.cores), [int(n) for n in args.threads.split(",")]
    if len(cores) < max(counts):
        parser.error(f"{max(counts)} threads need as many cores, not {len(cores)}")
    if args.child:
        print(json.dumps(child(args.child, cores, counts, args.seconds)))
        return
    if args.a is None or args.b is None:
        parser.error("two builds to compare")
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        builds = {"A": extension(args.a, work, "A"), "B": extension(args.b, work, "B")}
        exe = None if args.no_ceiling else build_ceiling(work)
        labels = [*builds, *([] if exe is None else ["ceiling"])]
        samples: dict[str, list[dict]] = {label: [] for label in labels}
        for r in range(args.repeats):
            for label in labels[r % len(labels) :] + labels[: r % len(labels)]:
                if label == "ceiling":
                    samples[label].append(ceiling(exe, cores, counts, args.seconds, args.gap_ns))
                else:
                    cmd = [sys.executable, __file__, "--child", str(builds[label])]
                    cmd += ["--cores", args.cores, "--threads", args.threads]
                    cmd += ["--seconds", str(args.seconds)]
                    out = subprocess.check_output(cmd, text=True)
                    samples[label].append(json.loads(out.splitlines()[-1]))
                print(f"   repeat {r + 1}: {label}", file=sys.stderr, flush=True)
    figs = report(samples, counts)
    print_table(figs, counts)
    load_after = os.getloadavg()
    print(f"\nload average (1 min) {load_before[0]:.2f} before, {load_after[0]:.2f} after")
    if args.json:
        config = {
            "a": str(args.a),
            "b": str(args.b),
            "cores": cores,
            "threads": counts,
            "seconds": args.seconds,
            "repeats": args.repeats,
            "gap_ns": args.gap_ns,
            "interpreter": sys.version.split()[0],
            "load_average": [load_before[0], load_after[0]],
        }
        args.json.write_text(json.dumps({"config": config, "figures": figs}, indent=1) + "\n")


if __name__ == "__main__":
    main()
