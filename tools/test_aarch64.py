#!/usr/bin/env python3
"""Run the test suite against the aarch64 wheel, on Debian's arm64 CPython under qemu.

The interpreter and its libraries come from the arm64 target root (tools/arm64_root.py) and run
under qemu-aarch64-static with that folder as their library root: no chroot, and no handler
registered with the kernel. So a test's child interpreter cannot be started by its path alone;
the suite takes the command from VELMORA_TEST_PYTHON. The wheel and the test requirements
(pure-Python wheels) are installed into a folder with the build machine's pip, for the target's
platform and Python version, and put on PYTHONPATH.

    python3 tools/test_aarch64.py                                  # the wheel in wheelhouse/
    python3 tools/test_aarch64.py --wheel dist/velmora_native-...aarch64.whl -- -k ordering
    python3 tools/test_aarch64.py --free-threaded     # the cp314t wheel, on the arm64 3.14t

With --free-threaded the interpreter is the arm64 free-threaded 3.14t that tools/cpython_builds.py
cross-builds (kind 3.14t-aarch64), under the same emulator and library root.

The soak, model and leak sizes are the suite's own (their CI settings with CI=true); set
VELMORA_SOAK_OPS and the others to change them.
"""

from __future__ import annotations

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import arm64_root  # noqa: E402
import cpython_builds  # noqa: E402
import project_wheel  # noqa: E402
import tools_venv  # noqa: E402

ROOT = tools_venv.ROOT
FREE_THREADED_ABI = "cp314-cp314t"


def install(wheel: Path, target: Path, python_version: str, abi: str | None = None) -> None:
    """The wheel and its test extra into `target`, chosen for the target platform (and `abi`,
    which pip would otherwise take from the build machine's interpreter)."""
    shutil.rmtree(target, ignore_errors=True)
    platforms = wheel.name.removesuffix(".whl").rsplit("-", 1)[1].split(".")
    command = [
        str(tools_venv.python()),
        "-m",
        "pip",
        "install",
        "--quiet",
        "--disable-pip-version-check",
        "--target",
        str(target),
        "--only-binary=:all:",
        "--python-version",
        python_version,
        "--implementation",
        "cp",
    ]
    for tag in platforms:
        command += ["--platform", tag]
    if abi:
        command += ["--abi", abi]
    result = subprocess.run([*command, f"{wheel}[test]"], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("installing the wheel for the target failed:\n" + result.stdout + result.stderr)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--wheel", type=Path, help="the aarch64 wheel (default: the one in wheelhouse/)"
    )
    parser.add_argument(
        "--free-threaded",
        action="store_true",
        help="the cp314-cp314t wheel on the arm64 3.14t (cross-built if not cached)",
    )
    parser.add_argument("pytest_args", nargs="*", help="passed to pytest (put them after --)")
    args = parser.parse_args()
    tools_venv.ensure()
    root = arm64_root.prepare()
    if args.free_threaded:
        if (reason := cpython_builds.available()) is not None:
            sys.exit(reason)
        wheel = project_wheel.find_wheel(args.wheel, "aarch64", FREE_THREADED_ABI)
        python = [*arm64_root.emulator(root), str(cpython_builds.build("3.14t-aarch64"))]
        # Its own folders: this run and the one on the GIL build may go side by side.
        place = ROOT / "build" / "arm64" / "3.14t"
        install(wheel, place / "site", "3.14", abi="cp314t")
    else:
        wheel = project_wheel.find_wheel(args.wheel, "aarch64")
        python = arm64_root.interpreter(root)
        place = ROOT / "build" / "arm64"
        install(wheel, place / "site", arm64_root.python_version(root))

    env = dict(os.environ)
    env.update(
        PYTHONPATH=str(place / "site"),
        VELMORA_TEST_PYTHON=shlex.join(python),
        # Compiled files go to a folder of their own, so that the root stays exactly as
        # unpacked and can be shared by a build and a test run at the same time.
        PYTHONPYCACHEPREFIX=str(place / "pycache"),
    )
    print(f"== {wheel.name} on {' '.join(python)}", flush=True)
    started = time.monotonic()
    # Emulated, a test takes several times as long as natively; so does its bound, which is
    # there to turn a hang into a failure with a traceback.
    command = [*python, "-m", "pytest", "-p", "no:cacheprovider", "--timeout=2700"]
    tests = subprocess.run(
        [*command, str(ROOT / "tests"), *args.pytest_args],
        cwd=ROOT,
        env=env,
    )
    print(f"== the aarch64 suite took {time.monotonic() - started:.0f} s", flush=True)
    return tests.returncode


if __name__ == "__main__":
    sys.exit(main())
