#!/usr/bin/env python3
"""Run independent CI commands side by side, as many at a time as this process has cores.

    python3 .ci/side_by_side.py COMMAND...     # each COMMAND a shell command line

The cores are those the process may run on (os.sched_getaffinity: a `taskset` or a container's
CPU set), not those the machine has. Commands start in the order given, so the longest should
come first. Each one's output goes to a log of its own, printed whole when it ends, with its
time; every command runs to its end even when another fails, and the exit code is non-zero if
any failed. --jobs overrides the count. A command that outlasts --limit is ended, with every
process it started, and fails with its log so far: a step that hangs then shows which it was
and what it last printed, where otherwise the whole run would end at CI's own limit with the
hung step's log never printed.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import functools
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

PRINT = threading.Lock()


def say(text: str) -> None:
    with PRINT:
        print(text, flush=True)


def run(command: str, index: int, logs: Path, limit: float) -> tuple[str, bool, float]:
    log = logs / f"{index:02d}.log"
    say(f"== started: {command}")
    started = time.monotonic()
    with open(log, "wb") as out:
        # A session of its own, so that the whole group can be ended.
        process = subprocess.Popen(
            ["bash", "-c", command],
            stdout=out,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            start_new_session=True,
        )
        try:
            status = process.wait(timeout=limit)
            verdict = "passed" if status == 0 else f"FAILED (exit {status})"
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            status, verdict = 1, f"FAILED (ended after its limit of {limit:.0f} s)"
    took = time.monotonic() - started
    with PRINT:
        print(f"== {command}: {verdict} in {took:.0f} s", flush=True)
        sys.stdout.buffer.write(log.read_bytes())
        print(f"== end of {command}", flush=True)
    return command, status == 0, took


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument(
        "--limit", type=float, default=3000, help="seconds a command may take (default 3000)"
    )
    parser.add_argument("commands", nargs="+")
    args = parser.parse_args()
    jobs = max(1, min(args.jobs, len(args.commands)))
    say(f"== {len(args.commands)} commands, {jobs} at a time")
    with tempfile.TemporaryDirectory(prefix="ci-side-by-side-") as tmp:
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            results = list(
                pool.map(
                    functools.partial(run, logs=Path(tmp), limit=args.limit),
                    args.commands,
                    range(len(args.commands)),
                )
            )
    say("== times")
    for command, passed, took in results:
        say(f"   {took:6.0f} s  {'passed' if passed else 'FAILED'}  {command}")
    failed = [command for command, passed, _ in results if not passed]
    if failed:
        say("FAILED: " + "; ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
