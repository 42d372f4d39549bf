#!/usr/bin/env python3
"""Run the test suite against the musllinux wheel, on a CPython built against musl.

The interpreter is the 3.14-musl kind of tools/cpython_builds.py (built on first use, then
cached), a GIL build, on which the cp310-abi3 wheel installs as on any CPython from 3.10 on. It
runs natively: musl's loader is Debian's `musl` package. The wheel and the test requirements,
chosen for musllinux_1_2 and 3.14, are installed into a folder by the build machine's pip and
put on PYTHONPATH (the interpreter has no pip of its own). The embedded failure-path program of
tests/test_embedded.py is built for musl too, by zig's clang with its libc++ (CXX).

    python3 tools/test_musl.py                      # the musllinux wheel in wheelhouse/
    python3 tools/test_musl.py --wheel DIR/velmora_native-...musllinux_1_2_x86_64.whl -- -k order

The soak, model and leak sizes are the suite's own (their CI settings with CI=true).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import tools_venv  # noqa: E402

tools_venv.reenter(__file__)

import build_wheels  # noqa: E402
import cpython_builds  # noqa: E402
import project_wheel  # noqa: E402
from test_aarch64 import install  # noqa: E402

ROOT = tools_venv.ROOT
WORK = ROOT / "build" / "musl"


def zig_compiler() -> Path:
    """A one-word C++ compiler command for musl, as CMake takes it from CXX."""
    wrapper = WORK / "zig-c++"
    wrapper.parent.mkdir(parents=True, exist_ok=True)
    target = f"{build_wheels.MUSL_ARCH}-linux-musl"
    text = f'#!/bin/sh\nexec {build_wheels.zig()} c++ -target {target} "$@"\n'
    if not wrapper.is_file() or wrapper.read_text() != text:
        wrapper.write_text(text)
        wrapper.chmod(0o755)
    return wrapper


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wheel", type=Path, help="the musllinux wheel (default: wheelhouse/'s)")
    parser.add_argument("pytest_args", nargs="*", help="passed to pytest (put them after --)")
    args = parser.parse_args()
    wheel = project_wheel.find_wheel(args.wheel, build_wheels.MUSL_ARCH, family="musllinux")
    if (reason := cpython_builds.available()) is not None:
        sys.exit(reason)
    python = cpython_builds.build(build_wheels.MUSL_INTERPRETER)
    site = WORK / "site"
    install(wheel, site, ".".join(python.name.removeprefix("python").split(".")[:2]))

    env = dict(os.environ, PYTHONPATH=str(site), CXX=str(zig_compiler()))
    print(f"== {wheel.name} on {python}", flush=True)
    started = time.monotonic()
    tests = subprocess.run(
        [python, "-m", "pytest", "-p", "no:cacheprovider", str(ROOT / "tests"), *args.pytest_args],
        cwd=ROOT,
        env=env,
    )
    print(f"== the musl suite took {time.monotonic() - started:.0f} s", flush=True)
    return tests.returncode


if __name__ == "__main__":
    sys.exit(main())
