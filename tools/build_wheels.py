#!/usr/bin/env python3
"""Build the release wheels into wheelhouse/, repair them and check them.

For Linux, x86_64 is built with the machine's own C++ compiler, aarch64 cross-built with
Debian's aarch64-linux-gnu g++ against Debian's arm64 CPython headers (tools/arm64_root.py).
With --free-threaded, the free-threaded cp314-cp314t wheels too, built by the 3.14t interpreter
that tools/cpython_builds.py makes from the CPython source beside the checkout; the aarch64 one
is cross-built against the headers of the arm64 3.14t that the same tool cross-builds. auditwheel
repairs each Linux wheel to the oldest manylinux tag that the versions of the C, C++ and GCC
runtime symbols it references allow (with --musl, the musllinux_1_2 x86_64 wheel for Alpine
and the other musl systems too, built by zig's clang from PyPI's ziglang against musl and zig's
libc++, linked in statically, with the headers of the 3.14-musl interpreter of
tools/cpython_builds.py; its checks are its own, musl_problems()); then each repaired wheel must
pass every check:

- its name: this version, cp310-abi3 only (cp314-cp314t only for the free-threaded one),
  manylinux tags of its architecture no newer than manylinux_2_28 (a referenced symbol of a
  newer glibc or libstdc++ raises the tag and fails);
- its contents: the module, the type stubs and the metadata, nothing grafted in by the repair;
- `auditwheel show` agrees with the tag; abi3audit finds no symbol outside the 3.10 stable ABI
  (the free-threaded wheel is built on 3.14t's own API, which abi3audit does not judge);
- its module is code for the wheel's architecture.

That the module exports PyInit_velmora_native alone is checked once, by tests/test_exports.py,
which runs against each of these wheels (tools/test_all.py --wheel, tools/test_aarch64.py).

The stable-ABI wheels for Windows and macOS are cross-built too, against the CPython headers of
the same source archive and, for Windows, an import library of python3.dll made from its list
of the stable ABI (tools/cross_python.py): Windows x86_64 with Debian's mingw-w64 g++, the C
and C++ runtimes linked in; macOS arm64 (11.0 and later) and x86_64 (10.13 and later) with zig
from PyPI, its libc++ linked in. Nothing on this machine runs macOS code, so the macOS wheels
are built and checked, never run. No repair applies to these; each must pass
(tools/foreign_checks.py has the checks on the module):

- its name: this version, cp310-abi3 only, exactly its platform tag;
- its contents, as above;
- abi3audit finds no symbol outside the 3.10 stable ABI;
- Windows: the module is a 64-bit x86 DLL that loads no DLL but Windows' own and python3.dll,
  takes from python3.dll only what 3.10's has, and exports PyInit_velmora_native alone;
- macOS: the module is Mach-O code for its architecture with the tag's minimum macOS, loads
  libSystem alone, every symbol it leaves to the loader is libSystem's or is in the 3.10 stable
  ABI (so a symbol that only a newer macOS has, resolved by neither, fails), and it exports
  nothing but PyInit_velmora_native and what zig's linker exports whatever it is told: the
  C++ runtime's replaceable allocation functions and the linker's own image symbols. arm64
  needs its code signature (the linker's ad hoc one): macOS on Apple silicon runs no unsigned
  code.

    python3 tools/build_wheels.py                    # the five stable-ABI wheels
    python3 tools/build_wheels.py --wheel win_amd64  # one of them (repeatable)
    python3 tools/build_wheels.py --free-threaded    # all, and the cp314t wheel of each Linux arch
    python3 tools/build_wheels.py --musl             # all, and the musllinux wheel
    python3 tools/build_wheels.py --musl-only        # the musllinux wheel alone
    python3 tools/build_wheels.py --out DIR          # somewhere other than wheelhouse/

The tools come from their own virtual environment (tools/tools_venv.py). The aarch64 build
needs the arm64 architecture known to apt; tools/arm64_root.py says how when it is not. The
Windows build needs mingw-w64 (Debian: g++-mingw-w64-x86-64-posix).
"""

from __future__ import annotations

import argparse
import io
import os
import platform
import re
import runpy
import shutil
import subprocess
import sys
import tempfile
import zipfile
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import tools_venv  # noqa: E402

tools_venv.reenter(__file__)

import arm64_root  # noqa: E402
import cpython_builds  # noqa: E402
import cross_python  # noqa: E402
import foreign_checks  # noqa: E402
import project_wheel  # noqa: E402
import ziglang  # noqa: E402
from elftools.elf.elffile import ELFFile  # noqa: E402
from packaging.utils import parse_wheel_filename  # noqa: E402

ROOT = tools_venv.ROOT
# The newest manylinux tag a release wheel may need: the glibc of the oldest manylinux image
# PyPA still builds on. The repair tags each wheel as old as its symbols allow, which today is
# older than this.
NEWEST_ALLOWED = (2, 28)
STABLE_ABI = "cp310-abi3"
FREE_THREADED_ABI = "cp314-cp314t"
# The module's file in a wheel of each ABI.
MODULE = {STABLE_ABI: "velmora_native.abi3.so"}
FREE_THREADED_MODULE = "velmora_native.cpython-314t-{arch}-linux-gnu.so"
ELF_MACHINE = {"x86_64": "EM_X86_64", "aarch64": "EM_AARCH64"}
TOOLCHAINS = ROOT / "tools" / "toolchains"
CROSS_TOOLCHAIN = {"aarch64": TOOLCHAINS / "aarch64-linux-gnu.cmake"}


@dataclass(frozen=True)
class Foreign:
    """A stable-ABI wheel for another system, cross-built here."""

    system: str  # as tools/cross_python.py names it
    toolchain: Path
    platform_tag: str
    module: str  # the module's file in the wheel
    arch: str  # the module's machine, as the checks name it
    zig_target: str | None = None  # macOS: zig's target, which holds the minimum release


FOREIGN = {
    # CPython on Windows imports an extension named <module>.pyd, the stable ABI's included.
    "win_amd64": Foreign(
        "windows",
        TOOLCHAINS / "x86_64-w64-mingw32.cmake",
        "win_amd64",
        "velmora_native.pyd",
        "x86_64",
    ),
    "macos_arm64": Foreign(
        "macos",
        TOOLCHAINS / "zig-macos.cmake",
        "macosx_11_0_arm64",
        MODULE[STABLE_ABI],
        "arm64",
        "aarch64-macos.11.0",
    ),
    "macos_x86_64": Foreign(
        "macos",
        TOOLCHAINS / "zig-macos.cmake",
        "macosx_10_13_x86_64",
        MODULE[STABLE_ABI],
        "x86_64",
        "x86_64-macos.10.13",
    ),
}


def project_version() -> str:
    found = re.search(r'^version = "([^"]+)"$', (ROOT / "pyproject.toml").read_text(), re.MULTILINE)
    if not found:
        sys.exit("no version in pyproject.toml")
    return found[1]


def run(command: list, **kwargs) -> subprocess.CompletedProcess:
    """Runs `command`; on failure prints its output and stops."""
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(map(str, command))}\n{result.stdout}{result.stderr}")
    return result


def cross_settings(arch: str, abi: str, headers: Path, env: dict[str, str]) -> list[str]:
    """The backend settings that cross-build the module for `arch` against the CPython
    `headers`, tagged `abi`; names the arm64 target root in `env` for the toolchain file."""
    if arch not in CROSS_TOOLCHAIN:
        sys.exit(f"no cross build for {arch} from {platform.machine()}")
    env["VELMORA_TARGET_ROOT"] = str(arm64_root.prepare())
    # The tag is the target's, named outright: the backend would name the build machine's,
    # and making the platform look like the target's would also make pip fetch the target's
    # build tools (CMake) for the build machine.
    return [
        f"cmake.toolchain-file={CROSS_TOOLCHAIN[arch]}",
        f"cmake.define.Python_INCLUDE_DIR={headers}",
        f"wheel.tags={abi}-linux_{arch}",
    ]


def build(arch: str, out: Path) -> Path:
    """Builds the raw wheel for `arch` into `out`; returns it."""
    settings = []
    env = dict(os.environ)
    if arch != platform.machine():
        target = arm64_root.prepare()
        headers = target / "usr" / "include" / f"python{arm64_root.python_version(target)}"
        settings = cross_settings(arch, STABLE_ABI, headers, env)
    run(project_wheel.pip_wheel(sys.executable, out, settings), env=env)
    (wheel,) = out.glob(f"velmora_native-*-{STABLE_ABI}-*_{arch}.whl")
    return wheel


def build_foreign(target: Foreign, out: Path) -> Path:
    """Builds the wheel of `target`, another system's, into `out`; returns it."""
    python = cross_python.prepare(target.system)
    env = dict(os.environ)
    settings = [
        f"cmake.toolchain-file={target.toolchain}",
        # The target's CPython is the one searched: by default CMake would search below the
        # building interpreter's, and link the Linux libraries its configuration names.
        f"cmake.define.Python_ROOT_DIR={python.root}",
        f"cmake.define.Python_INCLUDE_DIR={python.include}",
        f"wheel.tags={STABLE_ABI}-{target.platform_tag}",
    ]
    if python.library is not None:
        settings.append(f"cmake.define.Python_SABI_LIBRARY={python.library}")
    if target.zig_target is not None:
        env["VELMORA_ZIG"] = str(zig())
        env["VELMORA_MACOS_TARGET"] = target.zig_target
        # arm64 macOS runs only signed code, and a strip after the link would leave the
        # linker's signature wrong (the build machine's strip knows no Mach-O anyway).
        settings.append("install.strip=false")
    run(project_wheel.pip_wheel(sys.executable, out, settings), env=env)
    (wheel,) = out.glob(f"velmora_native-*-{STABLE_ABI}-{target.platform_tag}.whl")
    return wheel


def target_config_vars(python: Path) -> dict:
    """The build settings of a cross-built interpreter, read from its sysconfig data (a module
    of plain values) without running it."""
    (data,) = (python.parent.parent / "lib" / python.name).glob("_sysconfigdata_*.py")
    return runpy.run_path(str(data))["build_time_vars"]


def build_free_threaded(arch: str, out: Path) -> Path:
    """Builds the raw cp314t wheel for `arch` into `out` with this machine's 3.14t's own pip, in
    a virtual environment of its own (the interpreter is built without pip); returns it. For
    another architecture, the module is cross-built against the headers of that architecture's
    3.14t (tools/cpython_builds.py), whose free-threaded ABI and module suffix the build is told
    outright: the target's interpreter cannot be run to ask."""
    if (reason := cpython_builds.available()) is not None:
        sys.exit(reason)
    settings = []
    env = dict(os.environ)
    if arch != platform.machine():
        config = target_config_vars(cpython_builds.build(f"3.14t-{arch}"))
        gil_disabled = "ON" if config["Py_GIL_DISABLED"] else "OFF"
        settings = [
            *cross_settings(arch, FREE_THREADED_ABI, Path(config["INCLUDEPY"]), env),
            f"cmake.define.VELMORA_TARGET_GIL_DISABLED={gil_disabled}",
            f"cmake.define.VELMORA_TARGET_EXT_SUFFIX={config['EXT_SUFFIX']}",
        ]
    venv = out / "venv-3.14t"
    run([cpython_builds.build("3.14t"), "-m", "venv", venv])
    run(project_wheel.pip_wheel(venv / "bin" / "python", out / arch, settings), env=env)
    (wheel,) = (out / arch).glob(f"velmora_native-*-{FREE_THREADED_ABI}-*_{arch}.whl")
    return wheel


def repair(raw: Path, abi: str, arch: str, out: Path, family: str = "manylinux") -> Path:
    """auditwheel's repair with the oldest tag the wheel qualifies for; returns the new wheel.
    The tag's family (manylinux or musllinux) follows the C library the module depends on: "auto"
    is the one choice that names a musllinux tag, auditwheel offering by name only the tags of
    the build machine's own C library."""
    pattern = f"velmora_native-*-{abi}-{family}*_{arch}.whl"
    for stale in out.glob(pattern):
        stale.unlink()
    run(["auditwheel", "repair", "--plat", "auto", "-w", out, raw])
    (wheel,) = out.glob(pattern)
    return wheel


def manylinux_version(tag: str, arch: str) -> tuple[int, int] | None:
    found = re.fullmatch(rf"manylinux_(\d+)_(\d+)_{arch}", tag)
    return (int(found[1]), int(found[2])) if found else None


def check_version_and_abi(wheel: Path, abi: str, version: str) -> list[str]:
    _, found_version, _, tags = parse_wheel_filename(wheel.name)
    problems = []
    if str(found_version) != version:
        problems.append(f"version {found_version}, pyproject.toml says {version}")
    if {f"{t.interpreter}-{t.abi}" for t in tags} != {abi}:
        problems.append(f"expected {abi} tags only, got {sorted(map(str, tags))}")
    return problems


def check_name(wheel: Path, abi: str, arch: str, version: str) -> list[str]:
    problems = check_version_and_abi(wheel, abi, version)
    _, _, _, tags = parse_wheel_filename(wheel.name)
    for tag in sorted({t.platform for t in tags}):
        glibc = manylinux_version(tag, arch)
        if glibc is None:
            problems.append(f"platform tag {tag} is not manylinux_X_Y_{arch}")
        elif glibc > NEWEST_ALLOWED:
            problems.append(
                f"platform tag {tag} is newer than "
                f"manylinux_{NEWEST_ALLOWED[0]}_{NEWEST_ALLOWED[1]}: "
                "a referenced symbol version rose above that policy"
            )
    return problems


def check_foreign_name(wheel: Path, target: Foreign, version: str) -> list[str]:
    problems = check_version_and_abi(wheel, STABLE_ABI, version)
    platforms = {t.platform for t in parse_wheel_filename(wheel.name)[3]}
    if platforms != {target.platform_tag}:
        problems.append(f"expected the platform tag {target.platform_tag}, got {sorted(platforms)}")
    return problems


def check_contents(names: set[str], module: str, version: str) -> list[str]:
    problems = [
        f"{wanted} missing"
        for wanted in (module, "velmora_native-stubs/__init__.pyi")
        if wanted not in names
    ]
    # A repair that had to graft a library in would add a velmora_native.libs/ folder.
    stray = sorted(
        n
        for n in names
        if not n.startswith(
            (module, "velmora_native-stubs/", f"velmora_native-{version}.dist-info/")
        )
    )
    if stray:
        problems.append(f"unexpected files: {stray}")
    return problems


def check_machine(module: bytes, arch: str) -> list[str]:
    """The module is code for the wheel's architecture: a cross build that fell back to the
    build machine's compiler would still be tagged for the target."""
    machine = ELFFile(io.BytesIO(module))["e_machine"]
    return (
        [] if machine == ELF_MACHINE[arch] else [f"the module is built for {machine}, not {arch}"]
    )


def check_audits(wheel: Path, abi: str) -> list[str]:
    problems = []
    _, _, _, tags = parse_wheel_filename(wheel.name)
    show = subprocess.run(["auditwheel", "show", wheel], capture_output=True, text=True)
    shown = re.search(r'platform tag:\s*"([^"]+)"', show.stdout.replace("\n", " "))
    if show.returncode != 0 or not shown:
        problems.append(f"auditwheel show failed:\n{show.stdout}{show.stderr}")
    elif shown[1] not in {t.platform for t in tags}:
        problems.append(
            f"auditwheel show says {shown[1]}, "
            f"the wheel is tagged {sorted({t.platform for t in tags})}"
        )
    else:
        print(f"   auditwheel show: {shown[1]}")
    return problems + (check_abi3audit(wheel) if abi == STABLE_ABI else [])


def check_abi3audit(wheel: Path) -> list[str]:
    audit = subprocess.run(
        ["abi3audit", "--strict", "--summary", wheel], capture_output=True, text=True
    )
    summary = " ".join((audit.stdout + audit.stderr).split())
    if (
        audit.returncode != 0
        or "1 extensions scanned; 0 ABI version mismatches and 0 ABI violations found"
        not in summary
    ):
        return [f"abi3audit did not pass one clean extension:\n{audit.stdout}{audit.stderr}"]
    print("   abi3audit: 1 extension, no ABI version mismatch or violation")
    return []


def check(wheel: Path, abi: str, arch: str, version: str) -> list[str]:
    module_name = MODULE.get(abi) or FREE_THREADED_MODULE.format(arch=arch)
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        module = archive.read(module_name) if module_name in names else None
    problems = check_name(wheel, abi, arch, version) + check_contents(names, module_name, version)
    if module is not None:
        problems += check_machine(module, arch)
    return problems + check_audits(wheel, abi)


# --- the musllinux wheel -------------------------------------------------------------------

MUSL_ARCH = "x86_64"
MUSL_TAG = f"musllinux_1_2_{MUSL_ARCH}"
MUSL_TOOLCHAIN = ROOT / "tools" / "toolchains" / f"{MUSL_ARCH}-linux-musl.cmake"
MUSL_INTERPRETER = "3.14-musl"
# musl's C library under the name the musl systems give it; its loader takes any libc.* as itself.
MUSL_LIBC = f"libc.musl-{MUSL_ARCH}.so.1"


def zig() -> Path:
    """The zig binary of PyPI's ziglang, from the tools environment."""
    return Path(ziglang.__file__).parent / "zig"


def build_musl(out: Path) -> Path:
    """Builds the raw musl wheel into `out` (tagged linux_x86_64 until the repair names its C
    library); returns it. The limited API's headers are the musl interpreter's own, whose
    pyconfig.h is musl's."""
    if (reason := cpython_builds.available()) is not None:
        sys.exit(reason)
    python = cpython_builds.build(MUSL_INTERPRETER)
    headers = python.parent.parent / "include" / python.name
    settings = [
        f"cmake.toolchain-file={MUSL_TOOLCHAIN}",
        f"cmake.define.Python_INCLUDE_DIR={headers}",
        f"wheel.tags={STABLE_ABI}-linux_{MUSL_ARCH}",
    ]
    env = dict(os.environ, VELMORA_ZIG=str(zig()))
    run(project_wheel.pip_wheel(sys.executable, out, settings), env=env)
    (wheel,) = out.glob(f"velmora_native-*-{STABLE_ABI}-linux_{MUSL_ARCH}.whl")
    return wheel


def musl_problems(wheel: Path, version: str) -> list[str]:
    """The musllinux wheel's checks: its name (this version, cp310-abi3, musllinux_1_2 for
    x86_64 only), its contents, the machine, a dependency on musl's C library alone, and the
    audits. Its exports are checked by tests/test_exports.py, which runs against it on the musl
    interpreter (tools/test_musl.py)."""
    name_version, tags = parse_wheel_filename(wheel.name)[1::2]
    problems = []
    if str(name_version) != version:
        problems.append(f"version {name_version}, pyproject.toml says {version}")
    if {str(t) for t in tags} != {f"{STABLE_ABI}-{MUSL_TAG}"}:
        problems.append(
            f"expected the tag {STABLE_ABI}-{MUSL_TAG} alone, got {sorted(map(str, tags))}"
        )
    module_name = MODULE[STABLE_ABI]
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        module = archive.read(module_name) if module_name in names else None
    problems += check_contents(names, module_name, version)
    if module is not None:
        problems += check_machine(module, MUSL_ARCH)
        dynamic = ELFFile(io.BytesIO(module)).get_section_by_name(".dynamic")
        needed = sorted(tag.needed for tag in dynamic.iter_tags("DT_NEEDED"))
        if needed != [MUSL_LIBC]:
            problems.append(f"the module needs {needed}, not {MUSL_LIBC} alone")
        else:
            print(f"   needs {MUSL_LIBC} alone")
    return problems + check_audits(wheel, STABLE_ABI)


def make_musl(tmp: Path, out: Path, version: str) -> bool:
    """Builds, repairs and checks the musllinux wheel into `out`; True when it passed."""
    print(f"== {STABLE_ABI} {MUSL_TAG}", flush=True)
    raw = build_musl(tmp)
    print(f"   built {raw.name}", flush=True)
    # auditwheel knows musl's C library by MUSL_LIBC, the module's one dependency.
    wheel = repair(raw, STABLE_ABI, MUSL_ARCH, out, "musllinux")
    print(f"   repaired {wheel.name}", flush=True)
    return not report(wheel, musl_problems(wheel, version))


def check_foreign(wheel: Path, target: Foreign, version: str) -> list[str]:
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        module = archive.read(target.module) if target.module in names else None
    problems = check_foreign_name(wheel, target, version)
    problems += check_contents(names, target.module, version)
    if module is not None:
        interpreter = cross_python.interpreter_symbols(target.system)
        if target.system == "windows":
            problems += foreign_checks.windows_module(module, interpreter)
        else:
            minimum = (*(int(n) for n in target.platform_tag.split("_")[1:3]), 0)
            problems += foreign_checks.macos_module(module, target.arch, minimum, interpreter)
    return problems + check_abi3audit(wheel)


def report(wheel: Path, problems: list[str]) -> bool:
    """Prints the problems and removes a wheel that has any, so that no release picks it up;
    returns whether it had any."""
    for problem in problems:
        print(f"   FAILED: {problem}")
    if problems:
        wheel.unlink()
        print(f"   removed {wheel.name}")
    return bool(problems)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--wheel",
        "--arch",
        action="append",
        dest="wheels",
        choices=sorted(ELF_MACHINE) + sorted(FOREIGN),
        help="build only this one: a Linux architecture or another system's wheel "
        "(repeatable; default: all)",
    )
    parser.add_argument(
        "--free-threaded",
        action="store_true",
        help="also the cp314-cp314t wheels (builds the 3.14t interpreters if needed)",
    )
    parser.add_argument(
        "--musl",
        action="store_true",
        help=f"also the {MUSL_TAG} wheel (builds the {MUSL_INTERPRETER} interpreter if needed)",
    )
    parser.add_argument("--musl-only", action="store_true", help=f"the {MUSL_TAG} wheel alone")
    parser.add_argument(
        "--out", type=Path, default=ROOT / "wheelhouse", help="where the checked wheels go"
    )
    args = parser.parse_args()
    version = project_version()
    args.out.mkdir(parents=True, exist_ok=True)
    chosen = [] if args.musl_only else args.wheels or sorted(ELF_MACHINE) + sorted(FOREIGN)
    failed = False
    with tempfile.TemporaryDirectory(prefix="velmora-wheels-") as tmp:
        kinds = [(STABLE_ABI, arch) for arch in chosen if arch in ELF_MACHINE]
        if args.free_threaded:
            kinds += [(FREE_THREADED_ABI, arch) for arch in chosen if arch in ELF_MACHINE]
        for abi, arch in kinds:
            print(f"== {abi} {arch}", flush=True)
            if abi == STABLE_ABI:
                raw = build(arch, Path(tmp) / arch)
            else:
                raw = build_free_threaded(arch, Path(tmp) / "free-threaded")
            print(f"   built {raw.name}", flush=True)
            wheel = repair(raw, abi, arch, args.out)
            print(f"   repaired {wheel.name}", flush=True)
            failed |= report(wheel, check(wheel, abi, arch, version))
        for name in (n for n in chosen if n in FOREIGN):
            target = FOREIGN[name]
            print(f"== {STABLE_ABI} {target.platform_tag}", flush=True)
            raw = build_foreign(target, Path(tmp) / name)
            wheel = args.out / raw.name
            shutil.move(raw, wheel)
            print(f"   built {wheel.name}", flush=True)
            failed |= report(wheel, check_foreign(wheel, target, version))
        if args.musl or args.musl_only:
            failed |= not make_musl(Path(tmp) / "musl", args.out, version)
    print(
        "some wheel failed its checks" if failed else f"all wheels built and checked in {args.out}"
    )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
