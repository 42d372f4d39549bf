#!/usr/bin/env python3
"""Build with clang as well as g++, with either C++ standard library.

    python3 tools/check_compilers.py libstdc++   # clang with GCC's library: the wheel, the
                                                 # whole suite, the native store tests
    python3 tools/check_compilers.py libc++      # clang with LLVM's library: the module and
                                                 # the store compile and link, and the module
                                                 # passes tools/smoke.py

With libstdc++ the result is a wheel like the release one, so it gets the same suite
(tools/test_all.py --wheel, the matrix's session for this interpreter's version), with CXX set
so that the suite's embedded failure-path program is built by clang too. The suite runs on one
interpreter, of the running one's version: what differs from the release wheel is the
compiler, the abi3 module is one binary for every interpreter, and the release wheel's runs
cover their range. With libc++ there is no native
test run: Debian's GoogleTest is built against libstdc++ and does not link with libc++.

The compiler is --cxx, else clang++-16, else clang++. CMake comes from the release tools'
environment (tools/tools_venv.py), since the system's may be older than the project needs.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import tools_venv  # noqa: E402

tools_venv.reenter(__file__)

import project_wheel  # noqa: E402

ROOT = tools_venv.ROOT
BUILD = ROOT / "build" / "clang"


def run(command: list, **kwargs) -> subprocess.CompletedProcess:
    """Runs `command`, its output shown only on failure, which stops the check."""
    print("   $", " ".join(map(str, command)), flush=True)
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"failed:\n{result.stdout}{result.stderr}")
    return result


def compiler_id(build: Path) -> str:
    """The compiler CMake identified in the build folder `build`, as "Clang 16.0.6"."""
    (found,) = build.glob("CMakeFiles/*/CMakeCXXCompiler.cmake")
    text = found.read_text()
    fields = [
        re.search(rf'^set\(CMAKE_CXX_COMPILER_{name} "([^"]*)"\)', text, re.MULTILINE)
        for name in ("ID", "VERSION")
    ]
    return " ".join(field[1] if field else "?" for field in fields)


def expect_clang(build: Path) -> None:
    found = compiler_id(build)
    print(f"   compiler: {found}", flush=True)
    if not found.startswith("Clang "):
        sys.exit(f"expected a clang build in {build}, CMake found {found}")


def clang_build(name: str, cxx: str, *definitions: str) -> Path:
    """A fresh CMake build of the checkout in BUILD/`name` by the compiler `cxx`, with the
    given "-D" definitions; stops unless CMake found `cxx` to be clang. Returns the folder."""
    build = BUILD / name
    shutil.rmtree(build, ignore_errors=True)
    run(["cmake", "-S", ROOT, "-B", build, f"-DCMAKE_CXX_COMPILER={cxx}", *definitions])
    expect_clang(build)
    run(["cmake", "--build", build, f"-j{len(os.sched_getaffinity(0))}"])
    return build


def with_libstdcxx(cxx: str) -> None:
    env = dict(os.environ, CXX=cxx)
    print("== the wheel, built by clang with libstdc++", flush=True)
    shutil.rmtree(BUILD / "wheel", ignore_errors=True)
    shutil.rmtree(BUILD / "cmake", ignore_errors=True)
    settings = [f"build-dir={BUILD / 'cmake'}"]
    run(project_wheel.pip_wheel(sys.executable, BUILD / "wheel", settings), env=env)
    expect_clang(BUILD / "cmake")
    (wheel,) = (BUILD / "wheel").glob("velmora_native-*.whl")

    print("== the native store tests, built by clang", flush=True)
    native = clang_build(
        "native",
        cxx,
        "-DVELMORA_NATIVE_TESTS=ON",
        "-DVELMORA_NATIVE_MODULE=OFF",
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
    )
    tests = run(["ctest", "--output-on-failure", f"-j{len(os.sched_getaffinity(0))}"], cwd=native)
    print(
        "".join(f"   {line}\n" for line in tests.stdout.splitlines() if "tests passed" in line),
        end="",
        flush=True,
    )

    print(f"== the suite on {wheel.name}, built by clang", flush=True)
    suite = subprocess.run(
        [
            sys.executable,
            ROOT / "tools" / "test_all.py",
            "--wheel",
            wheel,
            "--python",
            "{}.{}".format(*sys.version_info[:2]),
        ],
        env=env,
    )
    if suite.returncode != 0:
        sys.exit("the suite failed on the clang-built wheel")


def with_libcxx(cxx: str) -> None:
    print("== the module and the store, built by clang with libc++", flush=True)
    build = clang_build(
        "libcxx",
        cxx,
        "-DCMAKE_BUILD_TYPE=Release",
        "-DCMAKE_CXX_FLAGS=-stdlib=libc++",
        "-DCMAKE_MODULE_LINKER_FLAGS=-stdlib=libc++",
        f"-DPython_EXECUTABLE={sys.executable}",
    )
    (module,) = build.glob("velmora_native*.so")
    needed = run(["readelf", "-d", module]).stdout
    if "libc++.so" not in needed or "libstdc++.so" in needed:
        sys.exit(f"{module.name} is not linked against libc++ alone:\n{needed}")
    print(f"   {module.name} links libc++", flush=True)
    env = dict(os.environ, PYTHONPATH=str(build))
    imported = run(
        [sys.executable, "-c", "import velmora_native; print(velmora_native.__file__)"],
        env=env,
        cwd=build,
    )
    if Path(imported.stdout.strip()) != module:
        sys.exit(f"the smoke run would import {imported.stdout.strip()}, not {module}")
    run([sys.executable, ROOT / "tools" / "smoke.py"], env=env, cwd=build)
    print("   tools/smoke.py passed against it", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library", choices=["libstdc++", "libc++"])
    parser.add_argument(
        "--cxx",
        default=shutil.which("clang++-16") or shutil.which("clang++"),
        help="the clang++ to use (default: clang++-16, else clang++)",
    )
    args = parser.parse_args()
    if not args.cxx:
        sys.exit("no clang++ found (Debian: apt-get install clang-16)")
    (with_libstdcxx if args.library == "libstdc++" else with_libcxx)(args.cxx)
    print(f"{args.library} with {args.cxx}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
