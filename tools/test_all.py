#!/usr/bin/env python3
"""Build the wheel once, then run the test suite against it on every CPython >= 3.10 found.

Interpreters are looked up, never assumed: the one running this script, every ``python3.X``
on PATH, and every version that pyenv knows where pyenv exists. Each distinct minor version
gets a fresh virtual environment in which the same wheel is installed with its ``test`` extra,
and pytest runs there against the installed module, never the build tree.

    python3 tools/test_all.py                 # every interpreter found
    python3 tools/test_all.py --python 3.12   # only the ones whose version starts so
    python3 tools/test_all.py --require 3.10,3.11,3.12,3.13   # as CI runs it
    python3 tools/test_all.py -- -k ordering  # arguments after -- go to pytest
    python3 tools/test_all.py --wheel wheelhouse/velmora_native-...x86_64.whl   # a given wheel
    python3 tools/test_all.py --sid   # then tools/test_sid.py: sid's 3.14 and 3.15, debug builds

The free-threaded 3.14t and its debug build, 3.14t-debug, are tested too where the CPython
source archive of tools/cpython_builds.py is there, built by that tool when they are missing;
where it is not, they are skipped with the reason. The stable-ABI wheel does not install on
them: they test a cp314t wheel that the 3.14t builds. The suite then runs once more on 3.14t
under pytest-run-parallel, each test on 8 threads at once (--no-parallel-run leaves it out).
    python3 tools/test_all.py --require 3.10,3.11,3.12,3.13,3.14t,3.14t-debug   # as CI will

An interpreter is usable only with its venv and ensurepip modules, which some distributions
ship apart (Debian's python3-venv); the one running this script builds the wheel in an
environment of its own, so it needs them too. Exits non-zero if any run fails, if no
interpreter could be tested, or if a version named by --require was not found.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import glob
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cpython_builds  # noqa: E402
import project_wheel  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
MIN_VERSION = (3, 10)
FREE_THREADED_KINDS = ("3.14t", "3.14t-debug")
# The run under pytest-run-parallel, on 3.14t: its plugin is installed for that run alone.
PARALLEL_PLUGIN = "pytest-run-parallel>=0.10"
PARALLEL_THREADS = 8
PROBE = (
    "import importlib.util, sys; "
    "venv = all(importlib.util.find_spec(m) for m in ('venv', 'ensurepip')); "
    "print(sys.implementation.name, *sys.version_info[:2], int(venv), sys.executable)"
)


def venv_missing(version: tuple[int, int], python: str) -> str:
    x_y = f"{version[0]}.{version[1]}"
    return (
        f"CPython {x_y} at {python} cannot make a virtual environment: its venv or ensurepip "
        f"module is missing. On Debian or Ubuntu install python3-venv (apt-get install "
        f"python3-venv, or python{x_y}-venv for that version); elsewhere, your distribution's "
        f"venv package for that Python."
    )


def candidates() -> list[str]:
    found = [sys.executable]
    for minor in range(MIN_VERSION[1], 30):
        path = shutil.which(f"python3.{minor}")
        if path:
            found.append(path)
    pyenv_root = os.environ.get("PYENV_ROOT")
    if not pyenv_root and shutil.which("pyenv"):
        result = subprocess.run(["pyenv", "root"], capture_output=True, text=True)
        pyenv_root = result.stdout.strip() if result.returncode == 0 else None
    if pyenv_root:
        found.extend(sorted(glob.glob(os.path.join(pyenv_root, "versions", "*", "bin", "python3"))))
    return found


def interpreters(prefix: str | None) -> dict[tuple[int, int], str]:
    """One usable CPython per minor version, the first found winning (the running one first).
    Exits with a message naming what to install when the running one cannot make a virtual
    environment; any other such interpreter is passed over with a note."""
    chosen: dict[tuple[int, int], str] = {}
    for index, path in enumerate(candidates()):
        try:
            result = subprocess.run([path, "-c", PROBE], capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if result.returncode != 0:
            continue  # a pyenv shim for a version that is not selected, say
        name, major, minor, usable, executable = result.stdout.split(maxsplit=4)
        version, executable = (int(major), int(minor)), executable.strip()
        if index == 0 and usable != "1":
            sys.exit(venv_missing(version, executable))
        if name != "cpython" or version < MIN_VERSION or version in chosen:
            continue
        if prefix and not f"{major}.{minor}".startswith(prefix):
            continue
        if usable != "1":
            print("note: passed over: " + venv_missing(version, executable), flush=True)
            continue
        chosen[version] = executable
    return dict(sorted(chosen.items()))


def free_threaded(prefix: str | None) -> dict[str, str]:
    """The free-threaded kinds to test (those that start with `prefix`, when given), each built
    by tools/cpython_builds.py unless it is cached; none, with a note, without its archive."""
    kinds = [kind for kind in FREE_THREADED_KINDS if not prefix or kind.startswith(prefix)]
    if not kinds:
        return {}
    reason = cpython_builds.available()
    if reason is not None:
        print(f"note: skipped: {reason}", flush=True)
        return {}
    return {kind: str(cpython_builds.build(kind)) for kind in kinds}


def parse_versions(text: str) -> list[str]:
    """ "3.10,3.14t" as ["3.10", "3.14t"], for --require: X.Y versions and the free-threaded
    kinds."""
    versions = []
    for part in filter(None, (p.strip() for p in text.split(","))):
        major, dot, minor = part.partition(".")
        if part not in FREE_THREADED_KINDS and not (dot and major.isdigit() and minor.isdigit()):
            raise argparse.ArgumentTypeError(
                f"not an X.Y version nor one of {', '.join(FREE_THREADED_KINDS)}: {part!r}"
            )
        versions.append(part if part in FREE_THREADED_KINDS else f"{int(major)}.{int(minor)}")
    return versions


def build_wheel(out: Path, work: Path, python: str = sys.executable) -> Path:
    """Builds the wheel with `python`, the running interpreter unless told, in a virtual
    environment of its own: a distribution's interpreter may have no pip, or refuse to let it
    change its packages."""
    print(f"== building the wheel with {python}", flush=True)
    builder = work / f"venv-build-{out.name}"
    subprocess.run([python, "-m", "venv", str(builder)], check=True)
    subprocess.run(project_wheel.pip_wheel(builder / "bin" / "python", out), check=True)
    wheels = sorted(out.glob("velmora_native-*.whl"))
    if len(wheels) != 1:
        sys.exit(f"expected one wheel in {out}, found {[w.name for w in wheels]}")
    print(f"   {wheels[0].name}", flush=True)
    return wheels[0]


def run_one(
    name: str, python: str, wheel: Path, work: Path, pytest_args: list[str], parallel: bool = False
):
    """The suite on CPython `name` at `python`, against `wheel`; with `parallel`, under
    pytest-run-parallel, each test on PARALLEL_THREADS threads."""
    label = f"CPython {name} ({python})"
    venv = work / f"venv-{name}"
    if parallel:
        label = f"CPython {name} under pytest-run-parallel, {PARALLEL_THREADS} threads ({python})"
        venv = work / f"venv-{name}-parallel"
        pytest_args = [f"--parallel-threads={PARALLEL_THREADS}", *pytest_args]
    log: list[str] = []

    def step(command: list[str]) -> subprocess.CompletedProcess:
        result = subprocess.run(command, capture_output=True, text=True, cwd=ROOT)
        log.append(result.stdout + result.stderr)
        return result

    if step([python, "-m", "venv", str(venv)]).returncode != 0:
        return label, False, "".join(log)
    venv_python = str(venv / "bin" / "python")
    install = [venv_python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check"]
    if step(install + [f"{wheel}[test]"] + [PARALLEL_PLUGIN] * parallel).returncode != 0:
        return label, False, "".join(log)
    log.clear()  # keep the install chatter out of a passing run's report
    tests = step(
        [venv_python, "-m", "pytest", "-p", "no:cacheprovider", str(ROOT / "tests"), *pytest_args]
    )
    return label, tests.returncode == 0, "".join(log)


def run_sid(wheel: Path, pytest_args: list[str]):
    """tools/test_sid.py on `wheel`, which prints its own report as it goes."""
    sys.path.insert(0, str(ROOT / "tools"))
    import test_sid

    print("== tools/test_sid.py", flush=True)
    command = [sys.executable, str(ROOT / "tools" / "test_sid.py"), "--wheel", str(wheel)]
    command += ["--require", ",".join(test_sid.NAMES), "--", *pytest_args]
    passed = subprocess.run(command).returncode == 0
    return "tools/test_sid.py (its report is above)", passed, ""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--python",
        help="only interpreters whose X.Y version (or free-threaded kind, as 3.14t-debug) starts "
        "with this",
    )
    parser.add_argument("--serial", action="store_true", help="one interpreter at a time")
    parser.add_argument(
        "--require",
        type=parse_versions,
        default=[],
        metavar="X.Y,...",
        help="fail unless every one of these versions is found and tested",
    )
    parser.add_argument(
        "--wheel",
        type=Path,
        help="test this wheel (a repaired release wheel) instead of building one",
    )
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
    parser.add_argument(
        "--sid",
        action="store_true",
        help="then run tools/test_sid.py on the same wheel, every one of its interpreters required",
    )
    parser.add_argument("pytest_args", nargs="*", help="passed to pytest (put them after --)")
    args = parser.parse_args()

    found = {f"{a}.{b}": python for (a, b), python in interpreters(args.python).items()}
    threaded = free_threaded(args.python)
    missing = [name for name in args.require if name not in found and name not in threaded]
    if missing:
        print(f"required CPython not found or not usable: {', '.join(missing)}", file=sys.stderr)
        return 1
    if not found and not threaded:
        print("no CPython >= 3.10 found to test", file=sys.stderr)
        return 1
    print("== interpreters: " + ", ".join([*found, *threaded]), flush=True)

    with tempfile.TemporaryDirectory(prefix="velmora-test-") as tmp:
        work = Path(tmp)
        # (name, interpreter, wheel, parallel) for each run of the suite
        runs = []
        if found or args.sid:
            wheel = args.wheel.resolve() if args.wheel else build_wheel(work / "wheel", work)
            runs += [(name, python, wheel, False) for name, python in found.items()]
        if threaded:
            if args.free_threaded_wheel:
                threaded_wheel = args.free_threaded_wheel.resolve()
            else:
                builder = str(cpython_builds.build("3.14t"))
                threaded_wheel = build_wheel(work / "wheel-3.14t", work, builder)
            runs += [(name, python, threaded_wheel, False) for name, python in threaded.items()]
            if "3.14t" in threaded and not args.no_parallel_run:
                runs.append(("3.14t", threaded["3.14t"], threaded_wheel, True))
        workers = 1 if args.serial else len(runs)
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            futures = [
                pool.submit(run_one, name, python, wheel, work, args.pytest_args, parallel)
                for name, python, wheel, parallel in runs
            ]
            results = [future.result() for future in futures]
        if args.sid:
            results.append(run_sid(wheel, args.pytest_args))

    failed = []
    for label, passed, output in results:
        print(f"\n== {label}: {'passed' if passed else 'FAILED'}")
        print(output.rstrip())
        if not passed:
            failed.append(label)
    print()
    if failed:
        print("FAILED on: " + ", ".join(failed))
        return 1
    sid = " and on tools/test_sid.py's" if args.sid else ""
    parallel = ", once more under pytest-run-parallel" if any(run[3] for run in runs) else ""
    print(f"all passed on {len(found) + len(threaded)} interpreter(s){parallel}{sid}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
