"""The installed module's file name. The wheel is tagged cp310-abi3, so every CPython from 3.10
on installs it; 3.10 to 3.13 load a stable-ABI module only under the name ending in
".abi3.so", whatever the interpreter that built the wheel prefers (3.15 lists a name with the
platform in it first), and on Windows under the plain "velmora_native.pyd". A free-threaded
CPython has no stable ABI: there the wheel holds a module for that version alone, under a
version-specific name that the interpreter looks for (a debug build loads the release build's
name too). The file list is the wheel's own record of what it installed.

Only an installed wheel has that record: run against a build folder's module (PYTHONPATH, the
edit-and-test loop), this file is skipped, and the runs against the wheel check it."""

import importlib.machinery
import importlib.metadata
from pathlib import Path

import pytest

import velmora_native
from conftest import FREE_THREADED, WINDOWS

if FREE_THREADED:
    NAMES = [
        "velmora_native" + suffix
        for suffix in importlib.machinery.EXTENSION_SUFFIXES
        if suffix.startswith(".cpython-")
    ]
elif WINDOWS:
    # Windows loads a stable-ABI module by the plain DLL name; it has no ".abi3" form.
    NAMES = ["velmora_native.pyd"]
else:
    NAMES = ["velmora_native.abi3.so"]


def skip_reason():
    """Why the imported module has no installed wheel's record to check, or None when it has:
    no wheel is installed, or the module comes from elsewhere (a build folder ahead of it on
    the path). A module imported from the wheel's own folder is checked, recorded or not."""
    try:
        wheel = importlib.metadata.distribution("velmora_native")
    except importlib.metadata.PackageNotFoundError:
        return "no velmora_native wheel is installed: the file name is a wheel's to check"
    folder = Path(wheel.locate_file("")).resolve()
    if folder not in Path(velmora_native.__file__).resolve().parents:
        return (
            f"velmora_native is imported from {velmora_native.__file__}, not from the installed "
            f"wheel in {folder}: the file name is a wheel's to check"
        )
    return None


pytestmark = pytest.mark.skipif(skip_reason() is not None, reason=str(skip_reason()))


def test_the_wheel_installs_the_module_under_the_name_every_supported_cpython_loads():
    files = importlib.metadata.files("velmora_native")
    assert files is not None, "the installed distribution has no record of its files"
    modules = sorted(
        str(f)
        for f in files
        if f.name.startswith("velmora_native.") and (".so" in f.name or f.suffix == ".pyd")
    )
    assert len(modules) == 1 and modules[0] in NAMES, modules
    (module,) = (f for f in files if str(f) == modules[0])
    assert Path(module.locate()).resolve() == Path(velmora_native.__file__).resolve()
