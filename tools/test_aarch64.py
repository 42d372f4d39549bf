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
import project_wheel  # noqa: E402
import tools_venv  # noqa: E402

ROOT = tools_venv.ROOT


def install(wheel: Path, target: Path, python_version: str) -> None:
    """The wheel and its test extra into `target`, chosen for the target platform."""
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
    result = subprocess.run([*command, f"{wheel}[test]"], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("installing the wheel for the target failed:\n" + result.stdout + result.stderr)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--wheel", type=Path, help="the aarch64 wheel (default: the one in wheelhouse/)"
    )
    parser.add_argument("pytest_args", nargs="*", help="passed to pytest (put them after --)")
    args = parser.parse_args()
    wheel = project_wheel.find_wheel(args.wheel, "aarch64")
    tools_venv.ensure()
    root = arm64_root.prepare()
    python = arm64_root.interpreter(root)
    site = ROOT / "build" / "arm64" / "site"
    install(wheel, site, arm64_root.python_version(root))

    env = dict(os.environ)
    env.update(
        PYTHONPATH=str(site),
        VELMORA_TEST_PYTHON=shlex.join(python),
        # Compiled files go to a folder of their own, so that the root stays exactly as
        # unpacked and can be shared by a build and a test run at the same time.
        PYTHONPYCACHEPREFIX=str(ROOT / "build" / "arm64" / "pycache"),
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
