#!/usr/bin/env python3
"""Run the test suite against the Windows wheel, on CPython's signed Windows build under Wine.

The interpreter is the embeddable CPython 3.13.2 for Windows x64, downloaded, verified and
cached by tools/windows_python.py. The wheel and the test requirements are installed for
`win_amd64` into build/windows/site by the build machine's pip and put on PYTHONPATH; the suite
runs on a copy of the interpreter without `_wmi.pyd` (a WMI query from `platform` or hypothesis
kills the process under Wine) and `python313._pth` (it makes the interpreter ignore PYTHONPATH,
so child interpreters could not import the tests' helpers). Wine runs in a prefix of its own,
build/windows/prefix, with pipes for standard output and error (the interpreter cannot start
with a regular file there), and every run ends with `wineserver -k` for that prefix, passed,
failed or timed out, so that no Windows process outlives it.

    python3 tools/test_windows.py                        # the win_amd64 wheel in wheelhouse/
    python3 tools/test_windows.py --wheel PATH -- -k ordering
    python3 tools/test_windows.py --require              # as CI runs it
    python3 tools/test_windows.py --fresh                # a wheel of this checkout, built now

Without a wheel in wheelhouse/ it builds one with tools/build_wheels.py; --fresh builds one into
build/windows/wheel whatever wheelhouse/ holds, as the README's test command does, so that the
run tests this checkout's sources (the build needs the CPython source archive of
tools/cpython_builds.py for the headers: without it, the run is skipped with that reason). The
exit status is the suite's. When Wine (wine64), osslsigncode or openssl is missing, it prints a
line starting with "SKIPPED:" that says what is missing and exits with 77 (with --require:
prints "FAILED:" and exits with 1 instead). --timeout bounds the whole run (default 3600 s);
past it the run is ended and counts as failed.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cpython_builds  # noqa: E402
import tools_venv  # noqa: E402
import windows_python  # noqa: E402

ROOT = tools_venv.ROOT
WORK = ROOT / "build" / "windows"
# The exit status of a run that could not start for want of a system program.
SKIPPED = 77
# The wheel's platform tag, which is also tools/build_wheels.py's name for it.
WHEEL_TAG = "win_amd64"
# What the suite needs besides the wheel's test extra: colorama is pytest's dependency on
# Windows only, and pip judges that marker on the build machine.
EXTRA_REQUIREMENTS = ["colorama"]
# Left out of the test copy of the interpreter (see above).
REMOVED = ("_wmi.pyd", "python313._pth")


def wine_programs() -> tuple[str, str] | None:
    """The 64-bit Wine loader and its wineserver, or None when Wine is not installed."""
    loader = shutil.which("wine64") or next(
        (p for p in ("/usr/lib/wine/wine64", "/usr/lib64/wine/wine64") if os.access(p, os.X_OK)),
        None,
    )
    if loader is None:
        return None
    beside = Path(loader).resolve().parent
    server = next(
        (str(p) for p in (beside / "wineserver64", beside / "wineserver") if os.access(p, os.X_OK)),
        shutil.which("wineserver"),
    )
    return (loader, server) if server else None


def windows_path(path: Path) -> str:
    """`path` as Wine's Z: drive (the host's root) shows it to a Windows program."""
    return "Z:" + str(path.resolve()).replace("/", "\\")


def locate_wheel(given: Path | None, fresh: bool) -> Path:
    """`given`, else the one win_amd64 wheel in wheelhouse/, built there by
    tools/build_wheels.py when there is none; with `fresh`, one built now into
    build/windows/wheel."""
    if given:
        return given.resolve()
    folder = WORK / "wheel" if fresh else ROOT / "wheelhouse"
    pattern = f"velmora_native-*-cp310-abi3-{WHEEL_TAG}.whl"
    if fresh:
        shutil.rmtree(folder, ignore_errors=True)
    if not list(folder.glob(pattern)):
        print(f"== building the Windows wheel into {folder.relative_to(ROOT)}", flush=True)
        command = [sys.executable, str(ROOT / "tools/build_wheels.py"), "--wheel", WHEEL_TAG]
        if subprocess.run([*command, "--out", str(folder)]).returncode != 0:
            sys.exit("tools/build_wheels.py could not build the Windows wheel")
    found = sorted(folder.glob(pattern))
    if len(found) != 1:
        sys.exit(f"expected one {WHEEL_TAG} wheel in {folder}, found {[w.name for w in found]}")
    return found[0]


def install(wheel: Path, site: Path) -> None:
    """The wheel, its test extra and colorama into `site`, chosen for win_amd64 and 3.13."""
    shutil.rmtree(site, ignore_errors=True)
    command = [
        *(str(tools_venv.python()), "-m", "pip", "install", "--quiet"),
        *("--disable-pip-version-check", "--target", str(site), "--only-binary=:all:"),
        *("--platform", "win_amd64", "--python-version", "3.13"),
        *("--implementation", "cp", "--abi", "cp313", "--abi", "abi3", "--abi", "none"),
        f"{wheel}[test]",
        *EXTRA_REQUIREMENTS,
    ]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("installing the wheel for win_amd64 failed:\n" + result.stdout + result.stderr)


def test_copy(interpreter: Path, into: Path) -> Path:
    """A copy of the verified interpreter for the tests to run, without REMOVED."""
    shutil.rmtree(into, ignore_errors=True)
    shutil.copytree(interpreter, into)
    for name in REMOVED:
        (into / name).unlink()
    return into / "python.exe"


def relay(stream, out) -> None:
    """Copies the pipe `stream` to `out` as it comes, so that the suite's progress shows."""
    for chunk in iter(lambda: stream.read1(65536), b""):
        out.write(chunk)
        out.flush()


def run_suite(
    wine: tuple[str, str], python: Path, site: Path, pytest_args: list[str], limit: float
) -> int:
    loader, server = wine
    prefix = WORK / "prefix"
    env = dict(os.environ)
    # Wine's own diagnostics stay off unless the caller's WINEDEBUG asks for some.
    env.setdefault("WINEDEBUG", "-all")
    env.update(
        WINEPREFIX=str(prefix),
        # No Wine dialog asks to install Mono or Gecko into a new prefix.
        WINEDLLOVERRIDES="mscoree,mshtml=",
        PYTHONPATH=windows_path(site),
        PYTHONPYCACHEPREFIX=windows_path(WORK / "pycache"),
    )
    command = [
        *(loader, str(python), "-m", "pytest", "-p", "no:cacheprovider"),
        *(windows_path(ROOT / "tests"), *pytest_args),
    ]
    started = time.monotonic()
    process = subprocess.Popen(
        command,
        cwd=ROOT,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    relays = [
        threading.Thread(target=relay, args=(process.stdout, sys.stdout.buffer)),
        threading.Thread(target=relay, args=(process.stderr, sys.stderr.buffer)),
    ]
    for thread in relays:
        thread.start()
    try:
        status = process.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        print(f"== the Windows suite ran past {limit:.0f} s: ended", flush=True)
        status = 1
    finally:
        # Every Windows process of the prefix ends here, the suite's children included, and
        # with them the pipes' writers.
        subprocess.run([server, "-k"], env=env)
        if process.poll() is None:
            process.kill()
        process.wait()
        for thread in relays:
            thread.join()
    print(f"== the Windows suite took {time.monotonic() - started:.0f} s", flush=True)
    return status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--wheel", type=Path, help="the win_amd64 wheel (default: the one in wheelhouse/)"
    )
    parser.add_argument(
        "--fresh",
        action="store_true",
        help="without --wheel: build the wheel now, into build/windows/wheel",
    )
    parser.add_argument(
        "--require",
        action="store_true",
        help="fail instead of skipping when Wine, osslsigncode or openssl is missing",
    )
    parser.add_argument(
        "--timeout", type=float, default=3600, help="bound on the whole run, in seconds"
    )
    parser.add_argument("pytest_args", nargs="*", help="passed to pytest (put them after --)")
    args = parser.parse_args()

    wine = wine_programs()
    missing = [*(["wine64"] if wine is None else []), *windows_python.missing_tools()]
    reason = (
        f"the Windows suite needs {', '.join(missing)} (Debian's packages)" if missing else None
    )
    if reason is None and args.wheel is None and args.fresh:
        reason = cpython_builds.available()  # the Windows build takes its headers from it
    if reason is not None:
        print(f"{'FAILED' if args.require else 'SKIPPED'}: {reason}")
        return 1 if args.require else SKIPPED
    assert wine is not None

    wheel = locate_wheel(args.wheel, args.fresh)
    try:
        interpreter = windows_python.prepare()
    except windows_python.Refused as refusal:
        print(f"FAILED: the Windows interpreter was refused: {refusal}", flush=True)
        return 1
    tools_venv.ensure()
    site = WORK / "site"
    install(wheel, site)
    python = test_copy(interpreter, WORK / "python")
    version = windows_python.INTERPRETER_VERSION
    print(f"== {wheel.name} on the signed Windows CPython {version} under Wine", flush=True)
    return run_suite(wine, python, site, args.pytest_args, args.timeout)


if __name__ == "__main__":
    sys.exit(main())
