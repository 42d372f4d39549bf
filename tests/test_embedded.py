"""The failure paths that no Python input reaches, driven from C++ inside an embedded
interpreter (tests/embedded/failure_paths.cpp): the program checks the Python side of each
case itself; here its standard error is checked line by line, including the process end.

The program is built by the project's own CMake build with the module turned off, with the
compiler in CXX (else c++), and embeds the interpreter running the suite. Its build folder is
kept between runs under build/, one per interpreter, compiler and flags, so that a rerun after
a change compiles only what changed. With VELMORA_FAILURE_PATHS_CACHE naming a folder, the
build is kept there instead, one per compiler, machine architecture and source tree, whichever
supported interpreter with a GIL runs the suite: the program drives the module's C++ directly,
the same for every one of them, and CI, which runs the suite many times, builds it once per
compiler (.ci/run builds it first). Free-threaded interpreters, for which the same sources
compile otherwise, share a second one. With CI=true a missing compiler or CMake fails instead of
skipping."""

import fcntl
import hashlib
import os
import platform
import shutil
import signal
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from failure_output import HEADER, NOTE, ROOT, Report, assert_position_in_project


def build_folder(compiler):
    """The cached folder for this compiler, architecture and source tree, or the one under
    build/ for this interpreter, compiler and flags."""
    cache = os.environ.get("VELMORA_FAILURE_PATHS_CACHE")
    if cache:
        compiler = os.path.realpath(shutil.which(compiler) or compiler)
        # A free-threaded interpreter builds the module's C++ otherwise (its own API, calls that
        # stay attached), so it gets a program of its own.
        kind = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "gil"
        key = "\0".join([compiler, platform.machine(), str(ROOT), kind])
        digest = hashlib.sha256(key.encode()).hexdigest()[:16]
        folder = Path(cache) / f"{Path(compiler).name}-{kind}-{digest}"
    else:
        key = "\0".join(
            [sys.executable] + [os.environ.get(name, "") for name in ("CXX", "CXXFLAGS", "LDFLAGS")]
        )
        digest = hashlib.sha256(key.encode()).hexdigest()[:12]
        folder = ROOT / "build" / f"embedded-{sys.version_info[0]}.{sys.version_info[1]}-{digest}"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


@pytest.fixture(scope="session")
def failure_paths():
    cmake = shutil.which("cmake")
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if cmake is None or compiler is None:
        message = "needs cmake and a C++ compiler to build the embedded failure-path program"
        if os.environ.get("CI") == "true":
            pytest.fail(message + ", and CI has them")
        pytest.skip(message)
    build = build_folder(compiler)
    # Suites run side by side may share the folder: one builds, the other waits.
    with open(build / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return build_program(cmake, build)


def build_program(cmake, build):
    """Configures `build` unless an earlier run did (the build step reconfigures by itself when
    a CMake file changed), then builds the program, or finds it up to date."""
    if not (build / "CMakeCache.txt").is_file():
        configure(cmake, build)
    compiled = subprocess.run(
        [
            cmake,
            "--build",
            str(build),
            "--target",
            "failure_paths",
            "-j",
            str(len(os.sched_getaffinity(0))),
        ],
        capture_output=True,
        text=True,
    )
    assert compiled.returncode == 0, compiled.stdout + compiled.stderr
    return build / "tests" / "embedded" / "failure_paths"


def configure(cmake, build):
    # The project's own build, without the module: the sources compile once, into the program.
    result = subprocess.run(
        [
            cmake,
            "-S",
            str(ROOT),
            "-B",
            str(build),
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=Debug",
            "-DVELMORA_NATIVE_MODULE=OFF",
            "-DVELMORA_NATIVE_EMBEDDED_TESTS=ON",
        ],
        capture_output=True,
        text=True,
    )
    if result.returncode != 0:
        # A kept folder is configured afresh next time, not built half-configured.
        (build / "CMakeCache.txt").unlink(missing_ok=True)
        output = result.stdout + result.stderr
        if "Could NOT find Python" in output:
            pytest.skip("this interpreter has no embedding library and headers:\n" + output)
        pytest.fail("configuring the embedded program failed:\n" + output)


def run_case(program, *arguments, timeout=60):
    env = {k: v for k, v in os.environ.items() if k != "VELMORA_NATIVE_BACKTRACE"}
    return subprocess.run(
        [str(program), *arguments], capture_output=True, text=True, env=env, timeout=timeout
    )


def assert_stderr(stderr, expected):
    """Compares line by line. "@REPORT file" stands for a report header at a valid position in
    that file, "@NOTE" for the backtrace note; every other line must match exactly."""
    lines = stderr.split("\n")
    assert lines[-1] == "", "standard error does not end with a line break"
    lines = lines[:-1]
    assert len(lines) == len(expected), stderr
    for line, wanted in zip(lines, expected):
        if wanted.startswith("@REPORT "):
            match = HEADER.fullmatch(line)
            assert match and match["file"] == wanted.split(" ", 1)[1], (line, stderr)
            assert_position_in_project(
                Report(
                    match["name"],
                    int(match["tid"]),
                    match["file"],
                    int(match["line"]),
                    int(match["column"]),
                    "",
                )
            )
        elif wanted == "@NOTE":
            assert NOTE.fullmatch(line + "\n"), (line, stderr)
        else:
            assert line == wanted, stderr


def report(file, message, *, note=False):
    return ["", f"@REPORT {file}", message] + (["@NOTE"] if note else [])


DRIVER = "tests/embedded/failure_paths.cpp"
FAILURE = "src/failure/failure.cpp"
GUARD = "src/failure/guard.cpp"
PANIC_CLASS = "src/failure/failure.cpp"
MODULE = "src/surface/module.cpp"
CLASS_NOT_MADE = (
    "Failed to initialize new exception type.: type=<class '{0}'>, value={0}('{1}'), traceback=None"
)
INJECTED_CLASS = CLASS_NOT_MADE.format("RuntimeError", "injected failure to make a class")

CASES = {
    # A failed call passes its exception on, or gives SystemError when it set none: silently.
    "failed-call": [],
    "memory": [],
    "odd-failures": report(DRIVER, "native code failed", note=True),
    # Under libc++ the program skips it, saying why (the guard has no catch-all handler there).
    "unknown-exception": report(
        GUARD, "native code failed with an unexpected C++ exception", note=True
    ),
    # The deallocation form: the report of each internal failure; the rest went to the hook.
    "dealloc": report(DRIVER, "dealloc body failed", note=True)
    + report(DRIVER, "dealloc body failed"),
    "class-not-made error": report(PANIC_CLASS, INJECTED_CLASS, note=True),
    "class-not-made silent": report(
        PANIC_CLASS,
        CLASS_NOT_MADE.format("SystemError", "attempted to fetch exception but none was set"),
        note=True,
    ),
    # PyErr_Print's account of the interpreter's exception comes first, then the report.
    "module-body name": ["MemoryError: injected failure to make the str 'PriorityQueue'"]
    + report(MODULE, "Python API call failed", note=True),
    "module-body list": ["MemoryError: injected failure to make a list"]
    + report(MODULE, "Python API call failed", note=True),
    # The text of a message cannot be made for lack of memory: MemoryError, silently (the
    # internal failure's report is written where it arises, as always).
    "message-memory described": [],
    "message-memory panic": report(DRIVER, "refused by the body", note=True),
    "module-body append": report(
        MODULE,
        "could not append __name__ to __all__: type=<class 'MemoryError'>, "
        "value=MemoryError('injected failure to make room in a list'), traceback=None",
        note=True,
    ),
}

PROCESS_END = (
    report(GUARD, "uncaught panic at ffi boundary")
    + report(GUARD, "panic in a destructor during cleanup")
    + ["thread caused non-unwinding panic. aborting."]
)

ABORTS = {
    # NativePanic's argument tuple cannot be made, and the interpreter set no exception.
    "tuple": report(DRIVER, "first failure", note=True)
    + report(FAILURE, "Python API call failed")
    + PROCESS_END,
    "class": report(DRIVER, "first failure", note=True)
    + report(PANIC_CLASS, INJECTED_CLASS)
    + PROCESS_END,
}


@pytest.mark.parametrize("case", list(CASES))
def test_failure_path(failure_paths, case):
    result = run_case(failure_paths, *case.split())
    assert result.returncode == 0 and result.stdout.endswith("passed\n"), (
        result.stdout + result.stderr
    )
    if result.stdout.startswith("skipped: "):
        pytest.skip(result.stdout.splitlines()[0].removeprefix("skipped: "))
    assert_stderr(result.stderr, CASES[case])


@pytest.mark.parametrize("variant", list(ABORTS))
def test_failure_while_setting_a_failure_ends_the_process(failure_paths, variant):
    result = run_case(failure_paths, "abort", variant)
    assert result.returncode == -signal.SIGABRT, result.stdout + result.stderr
    assert "FAILED" not in result.stdout
    assert_stderr(result.stderr, ABORTS[variant])


@pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"),
    reason="with a GIL no other thread changes a count during a release",
)
@pytest.mark.thread_unsafe(reason="its two threads spin; eight runs at once starve on two cores")
def test_a_release_in_an_unwind_runs_no_finaliser_while_another_thread_drops(failure_paths):
    # The case also fails unless each thread freed 500 of the objects, so that the other
    # thread's drops did meet this one's release.
    result = run_case(failure_paths, "release-race", "500", timeout=120)
    assert result.returncode == 0 and result.stdout.endswith("passed\n"), (
        result.stdout + result.stderr
    )
