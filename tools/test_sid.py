#!/usr/bin/env python3
"""Run the test suite against the x86_64 wheel on the newest CPythons and on debug builds.

Debian sid's 3.14 and 3.15, release and debug, run inside the sid root (tools/sid_root.py,
made on first use) with chroot; this machine's own python3.11-dbg (Debian's python3.11-dbg
package) runs here. Each gets a fresh virtual environment with the wheel and its test extra,
and pytest runs there against the installed module. A test's child interpreter is the same
venv's interpreter, named in VELMORA_TEST_PYTHON (inside the root, it starts inside the root).

On top of pytest's verdict, the output of pytest and of every child interpreter the suite
started (tests/conftest.py keeps it in VELMORA_CHILD_OUTPUT) is searched for what a debug
build reports when a reference count or an assertion breaks, or the interpreter gives up: any
such line fails the run, even where the test that caused it passed.

    python3 tools/test_sid.py                           # all five, the wheel in wheelhouse/
    python3 tools/test_sid.py --python 3.15-dbg,3.11-dbg
    python3 tools/test_sid.py --require 3.14,3.15,3.14-dbg,3.15-dbg,3.11-dbg   # as CI runs it
    python3 tools/test_sid.py --wheel dist/velmora_native-...x86_64.whl -- -k ordering

Needs root (chroot). The sid root lives in the cache (tools/sid_root.py says where).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import project_wheel  # noqa: E402
import sid_root  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


@dataclass(frozen=True)
class Target:
    name: str  # what --python and --require call it
    executable: str  # its path: inside the sid root, or on this machine
    in_root: bool


TARGETS = [
    Target("3.14", "/usr/bin/python3.14", True),
    Target("3.15", "/usr/bin/python3.15", True),
    Target("3.14-dbg", "/usr/bin/python3.14-dbg", True),
    Target("3.15-dbg", "/usr/bin/python3.15-dbg", True),
    Target("3.11-dbg", "python3.11-dbg", False),
]
NAMES = [t.name for t in TARGETS]

# What a broken reference count (_Py_NegativeRefcount's report), a failed assertion (the
# interpreter's own 'Assertion "expr" failed' and 'Assertion failed: ...', glibc's
# "Assertion `expr' failed.", libstdc++'s "Assertion 'expr' failed.") or Py_FatalError writes.
FAULT = re.compile(
    r"_Py_NegativeRefcount|Assertion [`'\"].*['\"] failed|Assertion failed|Fatal Python error"
)


def names(text: str) -> list[str]:
    chosen = [part.strip() for part in text.split(",") if part.strip()]
    unknown = [n for n in chosen if n not in NAMES]
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown {unknown}; the names are {', '.join(NAMES)}")
    return chosen


def faults(text: str) -> list[str]:
    """The lines of `text` that report a broken reference count, assertion or interpreter."""
    return [line for line in text.splitlines() if FAULT.search(line)]


class Runner:
    def __init__(self, root: Path | None, wheel: Path, work: Path, pytest_args: list[str]):
        self.root, self.wheel, self.work, self.pytest_args = root, wheel, work, pytest_args

    def command(self, target: Target, command: list[str], env: dict[str, str] | None = None):
        """Runs `command` where `target` lives; returns (exit code, output)."""
        if target.in_root:
            binds = [ROOT, self.work, self.wheel.parent]
            result = sid_root.run(self.root, command, binds=binds, cwd=ROOT, env=env, capture=True)
        else:
            result = subprocess.run(
                command,
                cwd=ROOT,
                env={**os.environ, **(env or {})},
                capture_output=True,
                text=True,
            )
        return result.returncode, result.stdout + result.stderr

    def executable(self, target: Target) -> str | None:
        if target.in_root:
            return (
                target.executable if (self.root / target.executable.lstrip("/")).exists() else None
            )
        return shutil.which(target.executable)

    def run(self, target: Target) -> tuple[bool, str, float]:
        started = time.monotonic()
        python = self.executable(target)
        if python is None:
            return False, f"{target.executable} not found", 0.0
        venv = self.work / f"venv-{target.name}"
        venv_python = str(venv / "bin" / "python")
        code, output = self.command(target, [python, "-m", "venv", str(venv)])
        if code == 0:
            install = [venv_python, "-m", "pip", "install", "--quiet"]
            code, output = self.command(target, [*install, f"{self.wheel}[test]"])
        if code != 0:
            return False, output, time.monotonic() - started
        children = self.work / f"children-{target.name}"
        children.mkdir()
        env = {
            "VELMORA_TEST_PYTHON": venv_python,
            "VELMORA_CHILD_OUTPUT": str(children),
        }
        command = [venv_python, "-m", "pytest", "-p", "no:cacheprovider"]
        command += [f"--basetemp={self.work / f'pytest-{target.name}'}", str(ROOT / "tests")]
        code, output = self.command(target, [*command, *self.pytest_args], env)
        found = faults(output)
        for log in sorted(children.glob("*.log")):
            found += [f"{log.name}: {line}" for line in faults(log.read_text(errors="replace"))]
        if found:
            output += "\n== reported by the interpreter, which fails the run:\n" + "\n".join(found)
        return code == 0 and not found, output, time.monotonic() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", type=names, help=f"only these, of {', '.join(NAMES)}")
    parser.add_argument(
        "--require", type=names, default=[], help="fail unless every one of these is tested"
    )
    parser.add_argument("--serial", action="store_true", help="one interpreter at a time")
    parser.add_argument("--wheel", type=Path, help="the x86_64 wheel (default: wheelhouse/)")
    parser.add_argument("pytest_args", nargs="*", help="passed to pytest (put them after --)")
    args = parser.parse_args()

    wanted = [t for t in TARGETS if t.name in (args.python or NAMES)]
    missing = [n for n in args.require if n not in {t.name for t in wanted}]
    if missing:
        print(f"required but not selected: {', '.join(missing)}", file=sys.stderr)
        return 1
    wheel = project_wheel.find_wheel(args.wheel, "x86_64")
    root = sid_root.prepare() if any(t.in_root for t in wanted) else None
    runner_dir = tempfile.mkdtemp(prefix="velmora-sid-")
    try:
        runner = Runner(root, wheel, Path(runner_dir), args.pytest_args)
        absent = [t for t in wanted if runner.executable(t) is None]
        for target in absent:
            print(f"note: {target.name} not found ({target.executable})", flush=True)
        if any(t.name in args.require for t in absent):
            print("a required interpreter is not there", file=sys.stderr)
            return 1
        wanted = [t for t in wanted if t not in absent]
        if not wanted:
            print("no interpreter to test", file=sys.stderr)
            return 1
        print(f"== {wheel.name} on {', '.join(t.name for t in wanted)}", flush=True)
        workers = 1 if args.serial else len(wanted)
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            results = list(pool.map(runner.run, wanted))
    finally:
        shutil.rmtree(runner_dir, ignore_errors=True)

    failed = []
    for target, (passed, output, seconds) in zip(wanted, results):
        print(f"\n== CPython {target.name}: {'passed' if passed else 'FAILED'} ({seconds:.0f} s)")
        print(output.rstrip())
        if not passed:
            failed.append(target.name)
    print()
    if failed:
        print("FAILED on: " + ", ".join(failed))
        return 1
    print(f"all passed on {len(results)} interpreter(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
