"""The target's CPython for the Windows and macOS cross builds, made from the CPython source
archive beside the checkout (the one tools/cpython_builds.py builds from), with no Windows or
macOS interpreter at hand:

- the headers: the source tree's Include folder, with the target's pyconfig.h beside them
  (Windows: the tree's own PC/pyconfig.h; macOS: tools/toolchains/macos-pyconfig.h, since the
  tree's is made by configure on the target, and Include/pymacconfig.h supplies the values that
  differ between arm64 and x86_64);
- for Windows, the import library of python3.dll, the stable ABI's DLL: a .def file of what
  python3.dll exports and was in the stable ABI by 3.10, from the tree's own list of the stable
  ABI (Misc/stable_abi.toml, from which CPython generates python3.dll's exports), made into
  `libpython3.a` by mingw-w64's dlltool. A module linked against it can import nothing from the
  interpreter that 3.10's python3.dll lacks.

The same list says which symbols a macOS module may leave for the interpreter to supply
(tools/foreign_checks.py checks every undefined symbol against it). Everything is made under
build/cross-python/, once per archive and version of this file.

    python3 tools/cross_python.py windows   # prints the folder made
"""

from __future__ import annotations

import hashlib
import io
import shutil
import subprocess
import sys
import tarfile
from dataclasses import dataclass
from pathlib import Path

import cpython_builds

try:
    import tomllib
except ModuleNotFoundError:  # 3.10: the tools environment installs tomli there
    import tomli as tomllib

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "build" / "cross-python"
MACOS_PYCONFIG = ROOT / "tools" / "toolchains" / "macos-pyconfig.h"
# The oldest CPython the stable-ABI module loads on: nothing added later may be linked.
OLDEST = (3, 10)
# Entries that exist only in interpreters built with them (Py_DEBUG's reference total, say):
# python3.dll lists them, but a release interpreter has no such symbol to forward to.
DEBUG_ONLY = {"Py_REF_DEBUG", "Py_TRACE_REFS"}
# The stable ABI's optional features that a macOS interpreter has.
MACOS_FEATURES = {"HAVE_FORK", "PY_HAVE_THREAD_NATIVE_ID"}
DLLTOOL = "x86_64-w64-mingw32-dlltool"
COMPLETE = ".complete"


@dataclass(frozen=True)
class Target:
    root: Path  # Python_ROOT_DIR: the folder holding the two below
    include: Path  # Python_INCLUDE_DIR: Include/ with the target's pyconfig.h
    library: Path | None  # the import library to link (Windows only)


def fail(message: str) -> None:
    sys.exit(f"cross-build CPython: {message}")


def archive() -> Path:
    found = cpython_builds.archive()
    if not found.is_file():
        fail(f"no CPython source archive at {found} (set VELMORA_CPYTHON_ARCHIVE to its path)")
    return found


def members(wanted: list[str]) -> dict[str, bytes]:
    """The archive's files under each prefix in `wanted` (relative to the tree's top folder),
    read in one pass over the archive."""
    found = {}
    with tarfile.open(archive()) as tar:
        for member in tar:
            name = member.name.split("/", 1)[-1]
            if member.isfile() and any(name == w or name.startswith(w + "/") for w in wanted):
                found[name] = tar.extractfile(member).read()
    return found


def stable_abi_manifest(files: dict[str, bytes]) -> dict:
    return tomllib.load(io.BytesIO(files["Misc/stable_abi.toml"]))


def stable_abi_entries(manifest: dict, system: str) -> dict[str, bool]:
    """Each function and data item of the stable ABI up to OLDEST that the interpreter of
    `system` ("windows" or "macos") provides, mapped to whether it is data: those with no
    feature condition, or one that the system's interpreter has. For Windows that is what
    python3.dll exports (CPython's own rule: every feature that Windows may have), less the
    debug-only entries."""
    if system == "windows":
        features = {
            name for name, item in manifest["feature_macro"].items() if item.get("windows")
        } - DEBUG_ONLY
    else:
        features = MACOS_FEATURES
    entries = {}
    for kind in ("function", "data"):
        for name, item in manifest[kind].items():
            added = tuple(int(part) for part in item["added"].split("."))
            condition = item.get("ifdef")
            if added <= OLDEST and (condition is None or condition in features):
                entries[name] = kind == "data"
    return entries


def interpreter_symbols(system: str) -> set[str]:
    """The symbols a module for `system` may take from the interpreter (tools/foreign_checks.py
    checks a module's imports against them)."""
    return set(stable_abi_entries(stable_abi_manifest(members(["Misc/stable_abi.toml"])), system))


def def_file(entries: dict[str, bool]) -> str:
    lines = ['LIBRARY "python3.dll"', "EXPORTS"]
    lines += [f"{name} DATA" if data else name for name, data in sorted(entries.items())]
    return "\n".join(lines) + "\n"


def prepare(system: str) -> Target:
    """Makes (once per archive and version of this file and the macOS pyconfig.h) and returns
    the headers, and for Windows the import library, of the target CPython of `system`:
    "windows" or "macos"."""
    if system not in ("windows", "macos"):
        fail(f"no cross build for {system}")
    folder = OUT / system
    include = folder / "include"
    library = folder / "libpython3.a" if system == "windows" else None
    archive()
    # What the folder is made from: a change to any of them makes it anew.
    made_from = [Path(__file__).read_bytes(), MACOS_PYCONFIG.read_bytes()]
    stamp = cpython_builds.archive_digest() + hashlib.sha256(b"\0".join(made_from)).hexdigest()
    if (folder / COMPLETE).is_file() and (folder / COMPLETE).read_text() == stamp:
        return Target(folder, include, library)
    if system == "windows" and shutil.which(DLLTOOL) is None:
        fail(f"{DLLTOOL} is missing (Debian: apt-get install binutils-mingw-w64-x86-64)")
    shutil.rmtree(folder, ignore_errors=True)
    files = members(["Include", "Misc/stable_abi.toml", "PC/pyconfig.h"])
    for name, data in files.items():
        if name.startswith("Include/"):
            path = include / name.removeprefix("Include/")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
    if system == "windows":
        (include / "pyconfig.h").write_bytes(files["PC/pyconfig.h"])
        definitions = folder / "python3.def"
        definitions.write_text(def_file(stable_abi_entries(stable_abi_manifest(files), system)))
        command = [DLLTOOL, "--input-def", definitions, "--dllname", "python3.dll"]
        result = subprocess.run(
            [str(c) for c in [*command, "--output-lib", library]], capture_output=True, text=True
        )
        if result.returncode != 0:
            fail(f"{DLLTOOL} failed:\n{result.stdout}{result.stderr}")
    else:
        shutil.copyfile(MACOS_PYCONFIG, include / "pyconfig.h")
    (folder / COMPLETE).write_text(stamp)
    return Target(folder, include, library)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.rsplit("\n\n", 1)[-1])
    print(prepare(sys.argv[1]).root)
