"""The interpreter matrix: the wheel built once, then the suite against it, installed with its
test extra into a fresh virtual environment, on every CPython this machine has or can build.
Tests run against the installed module, never the build tree.

    nox -l                                # the sessions, each with its interpreter and why
    nox -s tests-3.12 -- -k ordering      # one of them; arguments after -- go to pytest
    nox -j auto                           # every default session, side by side
    python3 tools/test_all.py             # the same from a fresh clone, with a summary

The sessions:

    wheel                 the cp310-abi3 wheel, built by the interpreter nox runs on
    tests-3.X             the suite on each CPython 3.10 or later with the GIL that is found
                          (tools/interpreters.py says which one of a version is picked, and
                          why); 3.10 to 3.13 are skipped with how to get them when missing
    cpython-3.14t, cpython-3.14t-debug
                          the free-threaded interpreters, built by tools/cpython_builds.py
                          from the CPython source archive on first use and cached
    wheel-3.14t           the cp314-cp314t wheel, built by 3.14t
    tests-3.14t, tests-3.14t-debug
                          the suite on them, against that wheel
    parallel-3.14t        the suite on 3.14t under pytest-run-parallel, 8 threads per test
    sid                   (asked for by name) tools/test_sid.py: Debian sid's 3.14 and 3.15,
                          their debug builds and python3.11-dbg, on the abi3 wheel
    windows               tools/test_windows.py --fresh: the suite on a Windows wheel built now,
                          under Wine; skipped, saying why, without Wine or the CPython archive

Without the CPython source archive the free-threaded sessions are skipped, saying where it was
looked for. A wheel given in VELMORA_WHEEL (abi3) or VELMORA_FREE_THREADED_WHEEL (cp314t), a
repaired release wheel say, is tested instead of one built here. The interpreter that counts as
the one running the matrix is VELMORA_HOST_PYTHON when set (tools/test_all.py sets it to its
own), else nox's.
"""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path

import nox

ROOT = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "tools"))
import cpython_builds  # noqa: E402
import interpreters  # noqa: E402
import project_wheel  # noqa: E402

nox.needs_version = ">=2026.10.20"  # --parallel, and sessions that require others
# Only the interpreters found or built here: never one downloaded behind the run's back.
nox.options.download_python = "never"
nox.options.error_on_missing_interpreters = True

HOST = os.path.realpath(os.environ.get("VELMORA_HOST_PYTHON") or sys.executable)
GIVEN = {
    "abi3": os.environ.get("VELMORA_WHEEL"),
    "cp314t": os.environ.get("VELMORA_FREE_THREADED_WHEEL"),
}
FREE_THREADED = cpython_builds.DEFAULT_KINDS
PARALLEL_PLUGIN = "pytest-run-parallel>=0.10"
PARALLEL_THREADS = 8
# Sessions that run a suite carry this tag; those that will only say why they are skipped
# carry UNAVAILABLE too, so that a caller can refuse a run that requires them before it starts.
SUITE, UNAVAILABLE = "suite", "unavailable"


def session(name: str, doc: str, python: str | bool, **options):
    """Registers the function it decorates as the session `name`, described by `doc` (what
    `nox -l` prints beside it: the interpreter and why it is the one)."""

    def register(func):
        func.__doc__ = doc
        return nox.session(name=name, python=python, allow_parallel=True, **options)(func)

    return register


def wheel_folder(session: nox.Session, abi: str) -> Path:
    return session.cache_dir / "wheels" / abi


def built_wheel(session: nox.Session, abi: str) -> Path:
    """The wheel of `abi` that this run tests: the given one, else the one its wheel session
    built."""
    if GIVEN[abi]:
        return Path(GIVEN[abi]).resolve()
    wheels = sorted(wheel_folder(session, abi).glob("velmora_native-*.whl"))
    if len(wheels) != 1:
        session.error(f"expected one wheel in {wheel_folder(session, abi)}, found {wheels}")
    return wheels[0]


def build_wheel(session: nox.Session, abi: str) -> None:
    if GIVEN[abi]:
        if not Path(GIVEN[abi]).is_file():
            session.error(f"the given wheel {GIVEN[abi]} does not exist")
        session.log(f"testing the given wheel {GIVEN[abi]}")
        return
    out = wheel_folder(session, abi)
    shutil.rmtree(out, ignore_errors=True)
    session.run(*project_wheel.pip_wheel("python", out))
    session.log(f"built {built_wheel(session, abi).name}")


def run_suite(session: nox.Session, abi: str, parallel: bool = False) -> None:
    wheel = built_wheel(session, abi)
    session.install(f"{wheel}[test]", *[PARALLEL_PLUGIN] * parallel)
    # A reused environment (nox -r) keeps a same-versioned module unless told.
    session.install("--force-reinstall", "--no-deps", str(wheel))
    pytest_args = [f"--parallel-threads={PARALLEL_THREADS}"] * parallel + session.posargs
    session.run(
        "python", "-m", "pytest", "-p", "no:cacheprovider", str(ROOT / "tests"), *pytest_args
    )


def unavailable(name: str, doc: str, reason: str, tags=()) -> None:
    """A session that only says why it cannot run here, and how to make it run."""

    @session(name, f"{doc}: skipped: {reason}", False, tags=[*tags, UNAVAILABLE])
    def skipped(session: nox.Session) -> None:
        session.skip(reason)


# -- the wheel, and the CPythons with the GIL

FOUND = interpreters.find(HOST)
# The abi3 wheel is built by the interpreter running the matrix, unless that one is no CPython
# 3.10+ with the GIL (a free-threaded one would build a cp314t wheel): then by the newest found.
BUILDER = next(
    (f.path for f in FOUND.values() if f.path == HOST),
    list(FOUND.values())[-1].path if FOUND else HOST,
)
session(
    "wheel",
    f"the cp310-abi3 wheel, built by {BUILDER}" if not GIVEN["abi3"] else f"given: {GIVEN['abi3']}",
    False if GIVEN["abi3"] else BUILDER,
)(lambda session: build_wheel(session, "abi3"))

for version in sorted(set(interpreters.EXPECTED) | {found.version for found in FOUND.values()}):
    x_y = "{}.{}".format(*version)
    if x_y not in FOUND:
        unavailable(
            f"tests-{x_y}",
            f"the suite on CPython {x_y}: none found",
            f"no CPython {x_y} found (the running interpreter, python{x_y} on PATH, pyenv's "
            f"versions); to test it, {interpreters.how_to_get(version)}",
            tags=[SUITE],
        )
        continue
    found = FOUND[x_y]
    others = (
        f"; also found, not tested: {', '.join(found.passed_over)}" if found.passed_over else ""
    )
    session(
        f"tests-{x_y}",
        f"the suite on CPython {x_y} at {found.path}: {found.why}{others}",
        found.path,
        requires=["wheel"],
        tags=[SUITE],
    )(lambda session: run_suite(session, "abi3"))


# -- the free-threaded CPythons, built from the source archive

ARCHIVE_MISSING = cpython_builds.available()
if ARCHIVE_MISSING:
    # Where the archive was looked for, and how a run finds it.
    GET_ARCHIVE = (
        f"no CPython source archive at {cpython_builds.archive()} (beside the checkout, unless "
        f"VELMORA_CPYTHON_ARCHIVE names one); to test them, set VELMORA_CPYTHON_ARCHIVE to the "
        f"CPython 3.14.7 source release, Python-3.14.7.tar.xz: tools/cpython_builds.py builds "
        f"them from it once (2 minutes each on 15 cores, 4 to 7 on 2) and caches them"
    )
    for kind in FREE_THREADED:
        unavailable(f"cpython-{kind}", f"CPython {kind}: no source archive", GET_ARCHIVE)
        unavailable(f"tests-{kind}", f"the suite on CPython {kind}", GET_ARCHIVE, tags=[SUITE])
    unavailable("wheel-3.14t", "the cp314-cp314t wheel", GET_ARCHIVE)
    unavailable(
        "parallel-3.14t", "the suite on 3.14t under pytest-run-parallel", GET_ARCHIVE, tags=[SUITE]
    )
else:
    BUILT = {
        kind: str(cpython_builds.prefix(kind) / "bin" / str(cpython_builds.KINDS[kind]["binary"]))
        for kind in FREE_THREADED
    }
    for kind in FREE_THREADED:

        @session(
            f"cpython-{kind}",
            f"CPython {kind} at {BUILT[kind]}, built by tools/cpython_builds.py unless cached",
            False,
        )
        def build_interpreter(session: nox.Session, kind: str = kind) -> None:
            session.run(sys.executable, str(ROOT / "tools" / "cpython_builds.py"), kind)

    session(
        "wheel-3.14t",
        f"the cp314-cp314t wheel, built by {BUILT['3.14t']}"
        if not GIVEN["cp314t"]
        else f"given: {GIVEN['cp314t']}",
        False if GIVEN["cp314t"] else BUILT["3.14t"],
        requires=[] if GIVEN["cp314t"] else ["cpython-3.14t"],
    )(lambda session: build_wheel(session, "cp314t"))
    for kind in FREE_THREADED:
        session(
            f"tests-{kind}",
            f"the suite on CPython {kind} at {BUILT[kind]} (tools/cpython_builds.py)",
            BUILT[kind],
            requires=[f"cpython-{kind}", "wheel-3.14t"],
            tags=[SUITE],
        )(lambda session: run_suite(session, "cp314t"))
    session(
        "parallel-3.14t",
        f"the suite on CPython 3.14t at {BUILT['3.14t']} under pytest-run-parallel, "
        f"{PARALLEL_THREADS} threads per test",
        BUILT["3.14t"],
        requires=["cpython-3.14t", "wheel-3.14t"],
        tags=[SUITE],
    )(lambda session: run_suite(session, "cp314t", parallel=True))


# -- the suites that their own tools run


@session(
    "sid",
    "tools/test_sid.py on the abi3 wheel: Debian sid's 3.14, 3.15, 3.14-dbg and 3.15-dbg in a "
    "sid root, and python3.11-dbg; needs root",
    False,
    requires=["wheel"],
    default=False,
    tags=[SUITE],
)
def sid(session: nox.Session) -> None:
    if os.geteuid() != 0:
        session.skip(
            "tools/test_sid.py needs root (it runs the sid root with chroot): run it as root"
        )
    sys.path.insert(0, str(ROOT / "tools"))
    import test_sid

    command = [sys.executable, str(ROOT / "tools" / "test_sid.py")]
    command += ["--wheel", str(built_wheel(session, "abi3")), "--require", ",".join(test_sid.NAMES)]
    session.run(*command, "--", *session.posargs)


WINDOWS_TOOL = ROOT / "tools" / "test_windows.py"
WINDOWS_SKIPPED = 77  # tools/test_windows.py's exit status when it cannot run here


@session(
    "windows",
    "tools/test_windows.py: the suite on a Windows wheel of this checkout under Wine, on the "
    "signed embeddable CPython 3.13.2 for Windows; skipped without Wine",
    False,
    tags=[SUITE],
)
def windows(session: nox.Session) -> None:
    command = [sys.executable, str(WINDOWS_TOOL)]
    if os.environ.get("VELMORA_WINDOWS_WHEEL"):
        command += ["--wheel", os.environ["VELMORA_WINDOWS_WHEEL"]]
    else:
        command += ["--fresh"]
    # The tool exits with WINDOWS_SKIPPED, after one line of its own that starts "SKIPPED: ",
    # when this machine cannot run the suite; pytest's own lines for skipped tests start
    # "SKIPPED [".
    output = session.run(
        *command, "--", *session.posargs, silent=True, success_codes=[0, WINDOWS_SKIPPED]
    )
    print(output or "", end="", flush=True)
    skipped = [line for line in (output or "").splitlines() if line.startswith("SKIPPED: ")]
    if skipped:
        session.skip(skipped[0].removeprefix("SKIPPED: "))
