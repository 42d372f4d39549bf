"""The checks on a module built for another system, which tools/build_wheels.py runs on each
Windows and macOS wheel: what it loads, what it takes from the interpreter and the system, and
what it exports. Each check returns the problems it finds, as sentences, and prints what it saw.
Standard library only (and mingw-w64's objdump for Windows), so that the tools' tests can run
them on modules of their own making.
"""

from __future__ import annotations

import re
import subprocess
import tempfile
from pathlib import Path

import macho

OBJDUMP = "x86_64-w64-mingw32-objdump"
# The DLLs the Windows module may load: Windows' own (KERNEL32, the C runtime every Windows has,
# the API set of WaitOnAddress) and the stable ABI's python3.dll. A mingw runtime DLL or a
# version-specific python3XY.dll fails the wheel.
WINDOWS_DLLS = {
    "kernel32.dll",
    "msvcrt.dll",
    "api-ms-win-core-synch-l1-2-0.dll",
    "python3.dll",
}
LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
# What a macOS module built by zig exports beside PyInit_velmora_native, since zig's linker
# ignores -exported_symbols_list: libc++'s replaceable global operator new and delete, which
# libc++ gives default visibility so that a program can replace them (every other libc++ symbol
# stays hidden in the module), and the image symbols the linker defines for every dylib.
MACOS_EXTRA_EXPORTS = {
    # new and new[], plain and aligned; delete and delete[], plain, sized, aligned and both
    *("__Znwm", "__ZnwmSt11align_val_t", "__Znam", "__ZnamSt11align_val_t"),
    *("__ZdlPv", "__ZdlPvm", "__ZdlPvSt11align_val_t", "__ZdlPvmSt11align_val_t"),
    *("__ZdaPv", "__ZdaPvm", "__ZdaPvSt11align_val_t", "__ZdaPvmSt11align_val_t"),
    *("___dso_handle", "__mh_dylib_header"),
}


def shortened(names: list[str], most: int = 20) -> str:
    shown = ", ".join(names[:most])
    return shown + (f" and {len(names) - most} more" if len(names) > most else "")


def objdump_block(dump: str, heading: str) -> list[str]:
    """The lines that follow the first line starting with `heading` in objdump's output, up to
    the next blank one, stripped."""
    lines = dump.splitlines()
    at = next((i for i, line in enumerate(lines) if line.strip().startswith(heading)), None)
    if at is None:
        return []
    block = []
    for line in lines[at + 1 :]:
        if not line.strip():
            break
        block.append(line.strip())
    return block


def windows_module(module: bytes, interpreter: set[str]) -> list[str]:
    """The module is a 64-bit x86 DLL that loads only Windows' own DLLs and python3.dll, takes
    from python3.dll only what `interpreter` (3.10's stable ABI) lists, and exports
    PyInit_velmora_native alone, as mingw-w64's objdump reads it."""
    with tempfile.TemporaryDirectory(prefix="velmora-pe-") as tmp:
        path = Path(tmp) / "velmora_native.pyd"
        path.write_bytes(module)
        result = subprocess.run([OBJDUMP, "-p", "-f", path], capture_output=True, text=True)
    if result.returncode != 0:
        return [f"{OBJDUMP} cannot read the module: {result.stderr.strip()}"]
    dump = result.stdout
    problems = []
    file_format = re.search(r"file format (\S+)", dump)
    if not file_format or file_format[1] != "pei-x86-64":
        problems.append(f"the module is {file_format[1] if file_format else '?'}, not pei-x86-64")
    if "DLL" not in objdump_block(dump, "Characteristics "):
        problems.append("the module is not a DLL")
    dlls = re.findall(r"^\s*DLL Name: (\S+)$", dump, re.MULTILINE)
    print(f"   loads: {', '.join(dlls)}")
    if foreign := sorted(d for d in dlls if d.lower() not in WINDOWS_DLLS):
        problems.append(f"the module loads DLLs beyond Windows' own and python3.dll: {foreign}")
    imported = {line.split()[-1] for line in objdump_block(dump, "DLL Name: python3.dll")[1:]}
    if outside := sorted(imported - interpreter):
        problems.append(f"python3.dll imports outside the 3.10 stable ABI: {outside}")
    exported = [line.split()[-1] for line in objdump_block(dump, "[Ordinal/Name Pointer] Table")]
    print(f"   exports: {shortened(exported)}")
    if "PyInit_velmora_native" not in exported:
        problems.append("the module does not export PyInit_velmora_native")
    if extra := [name for name in exported if name != "PyInit_velmora_native"]:
        problems.append(f"the module exports more than PyInit_velmora_native: {shortened(extra)}")
    return problems


def macos_module(
    module: bytes, arch: str, minimum: tuple[int, int, int], interpreter: set[str]
) -> list[str]:
    """The module is Mach-O code for `arch` ("arm64", "x86_64") and `minimum` macOS, links
    libSystem alone, leaves to the loader only libSystem's symbols and the interpreter's
    (`interpreter`: 3.10's stable ABI, without the leading underscore of Mach-O names), and
    exports PyInit_velmora_native and, of zig's making, MACOS_EXTRA_EXPORTS only."""
    try:
        image = macho.read(module)
    except ValueError as error:
        return [f"the module cannot be read as Mach-O: {error}"]
    problems = []
    found = ".".join(map(str, image.minimum_macos or ("?",)))
    print(f"   {image.arch} {image.file_type}, macOS {found} or later, loads {image.libraries}")
    if image.arch != arch:
        problems.append(f"the module is built for {image.arch}, not {arch}")
    if image.platform != macho.PLATFORM_MACOS or image.minimum_macos != minimum:
        problems.append(
            f"the module's minimum is {image.minimum_macos} for platform {image.platform}, "
            f"not macOS {minimum} as its tag says"
        )
    if not image.two_level:
        problems.append(
            "the module binds by a flat namespace: its libSystem symbols may bind to any image"
        )
    if image.libraries != [LIBSYSTEM] or image.rpaths:
        problems.append(
            f"the module loads {image.libraries} (rpaths {image.rpaths}), not libSystem alone"
        )
    for symbol in image.undefined:
        if symbol.library == macho.FLAT_LOOKUP:
            if symbol.name.removeprefix("_") not in interpreter:
                problems.append(
                    f"{symbol.name} is left to the loader and not in the 3.10 stable ABI"
                )
        elif symbol.library != LIBSYSTEM:
            problems.append(f"{symbol.name} is bound to {symbol.library}")
    weak = sorted(s.name for s in image.undefined if s.weak)
    print(
        f"   {len(image.undefined)} undefined symbols: "
        f"{sum(s.library == LIBSYSTEM for s in image.undefined)} libSystem's, "
        f"{sum(s.library == macho.FLAT_LOOKUP for s in image.undefined)} the interpreter's; "
        f"weak imports: {', '.join(weak) or 'none'}"
    )
    print(f"   exports: {shortened(sorted(image.exported))}")
    if "_PyInit_velmora_native" not in image.exported:
        problems.append("the module does not export PyInit_velmora_native")
    if extra := sorted(image.exported - MACOS_EXTRA_EXPORTS - {"_PyInit_velmora_native"}):
        problems.append(
            f"the module exports more than the linker's and libc++'s own: {shortened(extra)}"
        )
    if arch == "arm64" and not image.signed:
        problems.append("the arm64 module has no code signature, which macOS needs to run it")
    return problems
