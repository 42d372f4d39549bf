"""The shared library exports its entry point and nothing else. This is the one place that
checks it. On Linux nm lists the dynamic symbols (CI installs nm, so there a missing nm fails
instead of skipping); on Windows the module's own export table is read from the file."""

import os
import shutil
import struct
import subprocess
import sys

import pytest

import velmora_native
from conftest import not_on_windows, only_on_windows


@not_on_windows("a DLL has no ELF dynamic symbols for nm: the Windows form reads its exports")
def test_only_the_entry_point_is_exported():
    if shutil.which("nm") is None:
        if os.environ.get("CI") == "true":
            pytest.fail("nm is not installed (binutils), so the exported symbols went unchecked")
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", velmora_native.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    symbols = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert symbols == {"PyInit_velmora_native"}


def pe_exports(image):
    """The export table of the PE32+ file `image` (bytes): the number of exported functions and
    the names that export them."""
    (header,) = struct.unpack_from("<I", image, 0x3C)
    assert image[:2] == b"MZ" and image[header : header + 4] == b"PE\0\0"
    sections, optional_size = struct.unpack_from("<2xH12xH", image, header + 4)
    optional = header + 24
    assert struct.unpack_from("<H", image, optional)[0] == 0x20B, "not PE32+"
    export_rva, _ = struct.unpack_from("<II", image, optional + 112)  # data directory 0
    table = [
        struct.unpack_from("<8xII4xI", image, optional + optional_size + 40 * k)
        for k in range(sections)
    ]

    def offset(rva):
        for size, start, raw in table:
            if start <= rva < start + size:
                return rva - start + raw
        raise AssertionError(f"RVA {rva:#x} is in no section")

    if export_rva == 0:
        return 0, []
    functions, names, _, name_table = struct.unpack_from("<IIII", image, offset(export_rva) + 20)

    def name(k):
        (rva,) = struct.unpack_from("<I", image, offset(name_table) + 4 * k)
        start = offset(rva)
        return image[start : image.index(b"\0", start)].decode()

    return functions, [name(k) for k in range(names)]


@only_on_windows("the module's PE export table, read from the file")
def test_only_the_entry_point_is_exported_by_the_dll():
    with open(velmora_native.__file__, "rb") as module:
        functions, names = pe_exports(module.read())
    # One function, exported by name: no other name, and none exported by number alone.
    assert (functions, names) == (1, ["PyInit_velmora_native"])


@only_on_windows("the export reader on a DLL of the running interpreter")
def test_the_export_reader_lists_a_dll_with_many_exports():
    # The stable-ABI forwarder exports every function of the limited API by name: the reader
    # finds a table of hundreds, which a module that exported more than its entry point would
    # show in the same way.
    with open(os.path.join(os.path.dirname(sys.executable), "python3.dll"), "rb") as dll:
        functions, names = pe_exports(dll.read())
    assert functions >= len(names) > 500 and "PyLong_AsLong" in names
