"""The CPythons with the GIL that the test matrix runs on: which are found on this machine, and
which one of each X.Y version is picked, and why. Standard library only, so that the noxfile
and the tools share it whichever interpreter imports it.

Looked up, never assumed, in this order, the first found of each X.Y version winning:

1. the interpreter that runs the matrix (the one that started tools/test_all.py, or nox's
   own): the one you chose, so that starting the command with another interpreter
   (`/usr/bin/python3 tools/test_all.py`) tests that one for its version;
2. `python3.X` as this shell finds it on PATH, for X from 10 on: what typing the command runs
   (a pyenv shim resolves to the version pyenv has selected, and one it has not selected does
   not answer);
3. pyenv's versions (`$(pyenv root)/versions/X.Y.Z`), the newest patch release of each first.

Each is named by its real path (a virtual environment's interpreter by the one it was made
from), so one interpreter found twice counts once; the others found for a picked version are
kept, to be named beside it.
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field

MIN_VERSION = (3, 10)
# The versions that the matrix expects on a full run: one missing is skipped with how to get it
# (and fails a run that requires it). Newer ones join the matrix where they are found.
EXPECTED = [(3, 10), (3, 11), (3, 12), (3, 13)]
PROBE = (
    "import os, sys; print(sys.implementation.name, *sys.version_info[:2], "
    "int(bool(__import__('sysconfig').get_config_var('Py_GIL_DISABLED'))), "
    "os.path.realpath(sys.executable))"
)


@dataclass
class Found:
    version: tuple[int, int]
    path: str
    why: str  # how it was found: the reason it is the one picked
    passed_over: list[str] = field(default_factory=list)  # the same version found elsewhere

    @property
    def name(self) -> str:
        return "{}.{}".format(*self.version)


def pyenv_root() -> str | None:
    root = os.environ.get("PYENV_ROOT")
    if not root and shutil.which("pyenv"):
        result = subprocess.run(["pyenv", "root"], capture_output=True, text=True)
        root = result.stdout.strip() if result.returncode == 0 else None
    return root


def release_key(path: str) -> tuple[int, ...]:
    """3.11.10 after 3.11.7: the version folder's numbers, compared as numbers."""
    folder = os.path.basename(os.path.dirname(os.path.dirname(path)))
    return tuple(int(n) for n in re.findall(r"\d+", folder)) or (0,)


def candidates(host: str) -> list[tuple[str, str]]:
    """(path, how it was found), in the order of the module's docstring."""
    found = [(host, "the interpreter running the matrix")]
    for minor in range(MIN_VERSION[1], 30):
        path = shutil.which(f"python3.{minor}")
        if path:
            found.append((path, f"python3.{minor} on PATH"))
    root = pyenv_root()
    if root:
        pythons = glob.glob(os.path.join(root, "versions", "*", "bin", "python3"))
        for path in sorted(pythons, key=release_key, reverse=True):
            release = os.path.basename(os.path.dirname(os.path.dirname(path)))
            found.append((path, f"pyenv's {release}, its newest of that version"))
    return found


def find(host: str = sys.executable) -> dict[str, Found]:
    """One CPython with the GIL per X.Y version from 3.10 on, by X.Y, oldest first."""
    chosen: dict[tuple[int, int], Found] = {}
    seen: set[str] = set()
    for path, why in candidates(host):
        try:
            result = subprocess.run([path, "-c", PROBE], capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if result.returncode != 0:
            continue  # a pyenv shim for a version that is not selected, say
        name, major, minor, free_threaded, real = result.stdout.split(maxsplit=4)
        version, real = (int(major), int(minor)), real.strip()
        if name != "cpython" or free_threaded == "1" or version < MIN_VERSION or real in seen:
            continue
        seen.add(real)
        if version in chosen:
            chosen[version].passed_over.append(real)
        else:
            chosen[version] = Found(version, real, why)
    return {found.name: found for _, found in sorted(chosen.items())}


def how_to_get(version: tuple[int, int]) -> str:
    x_y = "{}.{}".format(*version)
    return (
        f"install CPython {x_y} with pyenv (pyenv install {x_y}) or your distribution's "
        f"python{x_y} package, so that python{x_y} is on PATH"
    )
