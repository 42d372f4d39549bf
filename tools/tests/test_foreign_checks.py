"""The checks on the Windows and macOS modules (tools/foreign_checks.py, tools/macho.py) and the
stable-ABI lists they judge by (tools/cross_python.py), on small modules made here: one that
passes, and one per fault that each check is there to catch, so that a check which could not
fail would show. The Windows ones are built with mingw-w64's g++, the macOS ones with zig from
PyPI (the ziglang package)."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOOLS))
try:
    import cpython_builds
    import cross_python
    import foreign_checks
    import macho
finally:
    sys.path.remove(str(TOOLS))

MINGW = "x86_64-w64-mingw32-g++-posix"
# The interpreter's symbols the checks are given: one from 3.10's stable ABI, as if the list
# held that alone, so that PyUnicode_AsUTF8 (3.13) stands for any symbol outside it.
INTERPRETER = {"PyLong_AsLong"}

WINDOWS_MODULE = """
extern "C" __declspec(dllimport) long PyLong_AsLong(void*);
extern "C" __declspec(dllimport) const char* PyUnicode_AsUTF8(void*);
extern "C" __declspec(dllexport) void* PyInit_velmora_native() {
    return reinterpret_cast<void*>(&PyLong_AsLong);
}
"""
MACOS_MODULE = """
long PyLong_AsLong(void*);
const char* PyUnicode_AsUTF8(void*);
__attribute__((visibility("default"))) void* PyInit_velmora_native(void) {
    return (void*)&PyLong_AsLong;
}
"""


def zig() -> Path | None:
    try:
        import ziglang
    except ImportError:
        return None
    return Path(ziglang.__file__).parent / "zig"


def compile_module(
    command: list, source: str, tmp_path: Path, suffix: str, libraries: tuple = ()
) -> bytes:
    path = tmp_path / f"source{suffix}"
    path.write_text(source)
    out = tmp_path / "module.out"  # with no suffix, mingw-w64 would add .exe
    subprocess.run([*map(str, [*command, "-o", out, path, *libraries])], check=True)
    return out.read_bytes()


@pytest.fixture(scope="module")
def import_library(tmp_path_factory: pytest.TempPathFactory) -> Path:
    if shutil.which(MINGW) is None or shutil.which(cross_python.DLLTOOL) is None:
        pytest.skip(f"{MINGW} and {cross_python.DLLTOOL} are needed (mingw-w64)")
    folder = tmp_path_factory.mktemp("python3")
    definitions = folder / "python3.def"
    definitions.write_text(
        cross_python.def_file({"PyLong_AsLong": False, "PyUnicode_AsUTF8": False})
    )
    library = folder / "libpython3.a"
    subprocess.run(
        [
            cross_python.DLLTOOL,
            "--input-def",
            definitions,
            "--dllname",
            "python3.dll",
            "--output-lib",
            library,
        ],
        check=True,
    )
    return library


# Each case: what the module does beyond the passing one, the g++ options, and the problem
# expected (None: none at all).
WINDOWS_CASES = {
    "passes": ("", ["-shared", "-static"], None),
    "the C++ runtime as DLLs": (
        "int* made() { return new int(1); }",
        ["-shared"],
        "loads DLLs beyond Windows' own and python3.dll: ['libstdc++-6.dll'",
    ),
    "an interpreter symbol 3.10 lacks": (
        'extern "C" __declspec(dllexport) const char* f() { return PyUnicode_AsUTF8(0); }',
        ["-shared", "-static"],
        "python3.dll imports outside the 3.10 stable ABI: ['PyUnicode_AsUTF8']",
    ),
    "another export": (
        'extern "C" __declspec(dllexport) int other() { return 1; }',
        ["-shared", "-static"],
        "exports more than PyInit_velmora_native: other",
    ),
    "a program, not a DLL": ("int main() { return 0; }", ["-static"], "the module is not a DLL"),
}


@pytest.mark.parametrize("case", WINDOWS_CASES)
def test_windows_module(case: str, import_library: Path, tmp_path: Path) -> None:
    extra, options, expected = WINDOWS_CASES[case]
    module = compile_module(
        [MINGW, *options], WINDOWS_MODULE + extra, tmp_path, ".cpp", (import_library,)
    )
    problems = foreign_checks.windows_module(module, INTERPRETER)
    if expected is None:
        assert problems == []
    else:
        assert any(expected in problem for problem in problems), problems


# Each case: the zig target, what the module does beyond the passing one, the architecture and
# minimum the check is told, and the problem expected (None: none at all).
MACOS_CASES = {
    "passes": ("aarch64-macos.11.0", "", "arm64", (11, 0, 0), None),
    "passes on Intel": ("x86_64-macos.10.13", "", "x86_64", (10, 13, 0), None),
    "an interpreter symbol 3.10 lacks": (
        "aarch64-macos.11.0",
        "const char* f(void) { return PyUnicode_AsUTF8(0); }",
        "arm64",
        (11, 0, 0),
        "_PyUnicode_AsUTF8 is left to the loader and not in the 3.10 stable ABI",
    ),
    # The availability check's helper is the compiler runtime's, and no library supplies it:
    # only the loader would find it missing, when the module loads.
    "a compiler-runtime helper left unresolved": (
        "x86_64-macos.10.13",
        "int f(void) { if (__builtin_available(macOS 14.4, *)) return 1; return 0; }",
        "x86_64",
        (10, 13, 0),
        "___isPlatformVersionAtLeast is left to the loader",
    ),
    "another export": (
        "aarch64-macos.11.0",
        '__attribute__((visibility("default"))) int other(void) { return 1; }',
        "arm64",
        (11, 0, 0),
        "exports more than the linker's and libc++'s own: _other",
    ),
    "a newer minimum than the tag's": (
        "aarch64-macos.12.0",
        "",
        "arm64",
        (11, 0, 0),
        "the module's minimum is (12, 0, 0)",
    ),
    "another architecture": (
        "x86_64-macos.11.0",
        "",
        "arm64",
        (11, 0, 0),
        "the module is built for x86_64, not arm64",
    ),
}


def macos_module(source: str, target: str, tmp_path: Path) -> bytes:
    """`source` (C) built by zig as the wheels' modules are: shared, hidden by default, the
    interpreter's symbols left to the loader."""
    if (binary := zig()) is None:
        pytest.skip("zig is needed (pip install ziglang)")
    command = [binary, "cc", "-target", target, "-shared", "-fvisibility=hidden"]
    return compile_module(
        [*command, "-Wl,-undefined,dynamic_lookup"], MACOS_MODULE + source, tmp_path, ".c"
    )


@pytest.mark.parametrize("case", MACOS_CASES)
def test_macos_module(case: str, tmp_path: Path) -> None:
    target, extra, arch, minimum, expected = MACOS_CASES[case]
    problems = foreign_checks.macos_module(
        macos_module(extra, target, tmp_path), arch, minimum, INTERPRETER
    )
    if expected is None:
        assert problems == []
    else:
        assert any(expected in problem for problem in problems), problems


def test_macos_flat_namespace(tmp_path: Path) -> None:
    """A module whose header lacks the two-level namespace flag (zig's linker cannot make one, so
    the flag is cleared in a module that passes) binds its libSystem symbols to whichever image
    defines them first."""
    module = bytearray(macos_module("", "aarch64-macos.11.0", tmp_path))
    assert foreign_checks.macos_module(bytes(module), "arm64", (11, 0, 0), INTERPRETER) == []
    flags_at = 24  # mach_header_64: magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags
    flags = int.from_bytes(module[flags_at : flags_at + 4], "little")
    module[flags_at : flags_at + 4] = (flags & ~macho.MH_TWOLEVEL).to_bytes(4, "little")
    problems = foreign_checks.macos_module(bytes(module), "arm64", (11, 0, 0), INTERPRETER)
    assert any("binds by a flat namespace" in problem for problem in problems), problems


def test_macos_weak_import_and_library(tmp_path: Path) -> None:
    """A libSystem function declared weak is bound to libSystem as a weak import, and the
    interpreter's symbol is looked up when the module loads."""
    source = (
        "int os_sync_wake_by_address_any(void*, unsigned long, unsigned)"
        " __attribute__((weak_import));\n"
        "int f(void) { return os_sync_wake_by_address_any ? 1 : 0; }\n"
    )
    symbols = {
        s.name: s
        for s in macho.read(macos_module(source, "aarch64-macos.11.0", tmp_path)).undefined
    }
    assert symbols["_os_sync_wake_by_address_any"] == macho.Undefined(
        "_os_sync_wake_by_address_any", foreign_checks.LIBSYSTEM, weak=True
    )
    assert symbols["_PyLong_AsLong"] == macho.Undefined(
        "_PyLong_AsLong", macho.FLAT_LOOKUP, weak=False
    )


def test_not_macho() -> None:
    problems = foreign_checks.macos_module(b"\x7fELF" + bytes(60), "arm64", (11, 0, 0), set())
    assert problems == [
        "the module cannot be read as Mach-O: "
        "not a 64-bit little-endian Mach-O file (a fat file is not expected)"
    ]


@pytest.mark.skipif(
    not cpython_builds.archive().is_file(), reason="no CPython source archive beside the checkout"
)
@pytest.mark.parametrize(
    ("name", "windows", "macos"),
    [
        ("PyLong_AsLong", False, False),  # a function of 3.2, everywhere
        ("PyExc_TypeError", True, True),  # data: the import library marks it so
        ("PyUnicode_AsUTF8AndSize", False, False),  # 3.10, the newest admitted
        ("PyUnicode_AsUTF8", None, None),  # 3.13: absent
        ("_Py_NegativeRefcount", None, None),  # a debug build's only
        ("PyErr_SetFromWindowsErr", False, None),  # Windows only
        ("PyOS_AfterFork_Child", None, False),  # where there is fork
    ],
)
def test_stable_abi_entries(name: str, windows: bool | None, macos: bool | None) -> None:
    """Whether each system's list holds `name`, and as data or not (None: absent)."""
    manifest = cross_python.stable_abi_manifest(cross_python.members(["Misc/stable_abi.toml"]))
    assert cross_python.stable_abi_entries(manifest, "windows").get(name) is windows
    assert cross_python.stable_abi_entries(manifest, "macos").get(name) is macos
