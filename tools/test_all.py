#!/usr/bin/env python3
"""The README's test command: the interpreter matrix of noxfile.py, side by side, then a summary
of every interpreter it ran, every one it skipped and why, and how to get a skipped one.

nox comes from PyPI, pinned here, into build/nox-venv on first use (made by the interpreter
that runs this script, which needs its venv module: Debian's python3-venv). That interpreter is
also the one the matrix tests for its own version (tools/interpreters.py has the order for the
others). Each run builds the wheel once, and the cp314t wheel once, in fresh virtual
environments of its own, and installs them into every session's.

    python3 tools/test_all.py                 # every default session of noxfile.py
    python3 tools/test_all.py --python 3.12   # only the interpreters whose name starts so
    python3 tools/test_all.py -- -k ordering  # arguments after -- go to pytest
    python3 tools/test_all.py --wheel W --free-threaded-wheel W2   # given wheels, built nowhere
    python3 tools/test_all.py --require 3.10,3.11,3.12,3.13,3.14t,3.14t-debug   # as CI runs it
    python3 tools/test_all.py --sid           # and tools/test_sid.py's (nox -s sid)

Exits non-zero if a session fails, if none ran, or if a version named by --require is not
there (checked before anything runs) or did not pass.
"""

from __future__ import annotations

import argparse
import fcntl
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The version whose --parallel and session requirements noxfile.py relies on.
NOX = "nox==2026.10.20"
VENV = ROOT / "build" / "nox-venv"
NOX_PYTHON = VENV / "bin" / "python"
SUITE, UNAVAILABLE = "suite", "unavailable"  # noxfile.py's tags
ASKED_BY_NAME = {"sid": "--sid", "windows": "--windows"}


def ensure_nox() -> None:
    """build/nox-venv with NOX in it, made unless it is there; another run that makes it at
    the same time is waited for."""
    VENV.parent.mkdir(parents=True, exist_ok=True)
    with open(VENV.parent / ".nox-venv.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        probe = [str(NOX_PYTHON), "-c", "import importlib.metadata as m; print(m.version('nox'))"]
        if NOX_PYTHON.exists():
            found = subprocess.run(probe, capture_output=True, text=True).stdout.strip()
            if f"nox=={found}" == NOX:
                return
        if not all(importlib.util.find_spec(m) for m in ("venv", "ensurepip")):
            x_y = "{}.{}".format(*sys.version_info[:2])
            sys.exit(
                f"{sys.executable} cannot make a virtual environment for nox: its venv or "
                f"ensurepip module is missing. On Debian or Ubuntu install python3-venv "
                f"(apt-get install python3-venv, or python{x_y}-venv); elsewhere, your "
                f"distribution's venv package for that Python."
            )
        print(f"== {NOX} into {VENV.relative_to(ROOT)}", flush=True)
        for command in (
            [sys.executable, "-m", "venv", "--clear", str(VENV)],
            [
                str(NOX_PYTHON),
                "-m",
                "pip",
                "install",
                "--quiet",
                "--disable-pip-version-check",
                NOX,
            ],
        ):
            result = subprocess.run(command, capture_output=True, text=True)
            if result.returncode != 0:
                sys.exit(f"failed: {' '.join(command)}\n{result.stdout}{result.stderr}")


def nox(*args: str, env: dict[str, str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([str(NOX_PYTHON), "-m", "nox", *args], cwd=ROOT, env=env, **kwargs)


def interpreter(session: str) -> str:
    """What --python and --require call a session's interpreter: tests-3.14t-debug's is
    3.14t-debug; sid's and windows' have none."""
    return session.partition("-")[2]


def parse_versions(text: str) -> list[str]:
    return [part.strip() for part in text.split(",") if part.strip()]


def summary(sessions: list[dict], not_asked: list[dict], report: dict) -> list[str]:
    """What ran on which interpreter and why that one, what was skipped and why (with how to get
    it: the skip's reason says), and what was not asked for."""
    results = {entry["name"]: entry for entry in report.get("sessions", [])}
    by_outcome: dict[str, list[str]] = {"passed": [], "FAILED": [], "skipped": []}
    reasons: dict[str, list[str]] = {}  # skipped sessions by their reason, which they share
    for listed in sessions:
        name = listed["session"]
        entry = results.get(name, {"result": "failed", "reason": "not run: nox stopped first"})
        seconds = f" ({entry['duration']:.0f} s)" if entry.get("duration") else ""
        if entry["result"] == "success":
            by_outcome["passed"].append(f"  {name}: {listed['description']}{seconds}")
        elif entry["result"] == "skipped":
            reasons.setdefault(entry.get("reason") or "no reason given", []).append(name)
        else:
            reason = f": {entry['reason']}" if entry.get("reason") else ""
            by_outcome["FAILED"].append(f"  {name}{reason}{seconds}; {listed['description']}")
    by_outcome["skipped"] = [f"  {', '.join(names)}: {why}" for why, names in reasons.items()]
    # A prerequisite (a wheel, an interpreter build) that did not succeed: its sessions abort.
    for name, entry in results.items():
        if name not in {s["session"] for s in sessions} and entry["result"] == "failed":
            by_outcome["FAILED"].append(f"  {name}, which the sessions above need")
    lines = []
    for outcome, found in by_outcome.items():
        if found:
            lines += [f"{outcome}:", *found]
    if not_asked:
        lines.append("not asked for:")
        for listed in not_asked:
            flag = ASKED_BY_NAME[listed["session"]]
            lines.append(f"  {listed['session']}: {listed['description']}; add {flag}")
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--python",
        help="only interpreters whose name (3.12, 3.14t-debug) starts with this",
    )
    parser.add_argument("--serial", action="store_true", help="one session at a time")
    parser.add_argument(
        "--require",
        type=parse_versions,
        default=[],
        metavar="X.Y,...",
        help="fail unless every one of these interpreters is there and passes",
    )
    parser.add_argument("--wheel", type=Path, help="test this abi3 wheel instead of building one")
    parser.add_argument(
        "--free-threaded-wheel",
        type=Path,
        help="test this cp314t wheel on the free-threaded interpreters instead of building one",
    )
    parser.add_argument(
        "--no-parallel-run",
        action="store_true",
        help="leave out the run on 3.14t under pytest-run-parallel",
    )
    parser.add_argument("--sid", action="store_true", help="add tools/test_sid.py (needs root)")
    parser.add_argument("--windows", action="store_true", help="add the Windows suite under Wine")
    parser.add_argument("pytest_args", nargs="*", help="passed to pytest (put them after --)")
    args = parser.parse_args()

    ensure_nox()
    env = dict(os.environ, VELMORA_HOST_PYTHON=sys.executable)
    for variable, wheel in (
        ("VELMORA_WHEEL", args.wheel),
        ("VELMORA_FREE_THREADED_WHEEL", args.free_threaded_wheel),
    ):
        if wheel:
            env[variable] = str(wheel.resolve())
    listing = nox("--list", "--json", "--tags", SUITE, env=env, capture_output=True, text=True)
    if listing.returncode != 0:
        sys.exit(f"nox could not list the sessions:\n{listing.stdout}{listing.stderr}")
    listed = [s for s in json.loads(listing.stdout) if SUITE in s["tags"]]
    asked = {name for name, flag in ASKED_BY_NAME.items() if getattr(args, flag[2:])}
    sessions = [
        s
        for s in listed
        if (s["session"] in asked)
        or (
            s["session"] not in ASKED_BY_NAME
            and not (args.no_parallel_run and s["session"].startswith("parallel-"))
            and interpreter(s["session"]).startswith(args.python or "")
        )
    ]
    not_asked = [s for s in listed if s["session"] in ASKED_BY_NAME and s["session"] not in asked]
    # A required interpreter is one whose tests-NAME session runs and passes.
    available = {s["session"] for s in sessions if UNAVAILABLE not in s["tags"]}
    missing = [name for name in args.require if f"tests-{name}" not in available]
    if missing:
        for s in sessions:
            if s["session"] in {f"tests-{name}" for name in missing}:
                print(f"  {s['session']}: {s['description']}", file=sys.stderr)
        print(f"required CPython not there: {', '.join(missing)}", file=sys.stderr)
        return 1
    if not sessions:
        print("no session to run", file=sys.stderr)
        return 1
    print("== sessions: " + ", ".join(s["session"] for s in sessions), flush=True)

    with tempfile.TemporaryDirectory(prefix="velmora-nox-") as tmp:
        report = Path(tmp) / "report.json"
        jobs = "1" if args.serial else str(len(sessions))
        run = nox(
            *("--sessions", *[s["session"] for s in sessions]),
            *("--parallel", jobs, "--report", str(report), "--envdir", str(Path(tmp) / "envs")),
            *("--", *args.pytest_args),
            env=env,
        )
        try:
            results = json.loads(report.read_text())
        except (OSError, ValueError):
            results = {}  # nox stopped before it wrote its report: its output says why

    print("\n== summary")
    print("\n".join(summary(sessions, not_asked, results)))
    outcome = {e["name"]: e["result"] for e in results.get("sessions", [])}
    ran = [s["session"] for s in sessions if outcome.get(s["session"]) == "success"]
    not_passed = [name for name in args.require if outcome.get(f"tests-{name}") != "success"]
    if not_passed:
        print(f"required but not passed: {', '.join(not_passed)}")
    if run.returncode != 0 or not_passed or not ran:
        print("FAILED")
        return 1
    print(f"all passed: {len(ran)} session(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
