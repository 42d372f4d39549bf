"""The arm64 target root: Debian's arm64 CPython and every library it needs, unpacked into a
folder under build/ with dpkg-deb -x. The aarch64 cross build takes its CPython headers from
there, and the aarch64 test run starts that interpreter under qemu-aarch64-static with the
folder as its library root. Nothing is installed on the system and no chroot is needed; the
packages come from the machine's own apt sources through `apt-get download`.

The machine must know the arm64 architecture (as root, once: `dpkg --add-architecture arm64`
then `apt-get update`); until then this module stops with that instruction.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ARCH = "arm64"
EMULATOR = "qemu-aarch64-static"
# The interpreter, its standard library and headers, and the C++ runtime the module links.
# Their dependencies are resolved by apt, so the list stays right on a later Debian release.
WANTED = ["python3-minimal", "libpython3-stdlib", "libpython3-dev", "libstdc++6"]


def fail(message: str) -> None:
    sys.exit(f"arm64 target root: {message}")


def apt_lines(*args: str) -> list[str]:
    result = subprocess.run(["apt-cache", *args], capture_output=True, text=True)
    if result.returncode != 0 or not result.stdout.strip():
        fail(
            f"apt-cache {' '.join(args)} found nothing ({result.stderr.strip() or 'no output'}).\n"
            f"Is the {ARCH} architecture known? As root: "
            f"dpkg --add-architecture {ARCH} && apt-get update"
        )
    return result.stdout.splitlines()


def packages() -> list[str]:
    """Every arm64 package the wanted ones need, at any depth. Build machine tools that apt
    also lists (those of the build machine's own architecture) are left out."""
    lines = apt_lines(
        "depends",
        "--recurse",
        "--no-recommends",
        "--no-suggests",
        "--no-conflicts",
        "--no-breaks",
        "--no-replaces",
        "--no-enhances",
        *(f"{name}:{ARCH}" for name in WANTED),
    )
    # Unindented lines name packages; indented ones are their dependency lists, and <name>
    # stands for a virtual package whose providers appear as packages of their own.
    return sorted(
        {line for line in lines if line.endswith(f":{ARCH}") and not line.startswith((" ", "<"))}
    )


def python_version(root: Path) -> str:
    """The X.Y of the interpreter in `root`, from its file name."""
    found = sorted(
        p.name
        for p in (root / "usr" / "bin").glob("python3.*")
        if re.fullmatch(r"python3\.\d+", p.name)
    )
    if len(found) != 1:
        fail(f"expected one python3.X in {root}/usr/bin, found {found}")
    return found[0].removeprefix("python")


def prepare(build: Path = ROOT / "build") -> Path:
    """Downloads the packages not yet fetched and unpacks them, unless the root already holds
    exactly these; returns the root folder. A root in use by a test run is left as it is."""
    for tool in ("apt-cache", "apt-get", "dpkg-deb"):
        if shutil.which(tool) is None:
            fail(f"{tool} not found: the arm64 root is made from Debian's packages")
    debs = build / ARCH / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    wanted = packages()
    # A package already fetched keeps its file (its version part may hold an escaped epoch).
    missing = [
        p for p in wanted if not list(debs.glob(f"{p.removesuffix(':' + ARCH)}_*_{ARCH}.deb"))
    ]
    if missing:
        print(f"   downloading {len(missing)} of {len(wanted)} {ARCH} packages", flush=True)
        # Files land in the current folder; apt's sandbox user may not own it, which only warns.
        result = subprocess.run(
            ["apt-get", "download", "-q", *missing], cwd=debs, capture_output=True, text=True
        )
        if result.returncode != 0:
            fail("apt-get download failed:\n" + result.stdout + result.stderr)
    names = {p.removesuffix(":" + ARCH) for p in wanted}
    chosen = sorted(deb for deb in debs.glob(f"*_{ARCH}.deb") if deb.name.split("_", 1)[0] in names)
    target = build / ARCH / "root"
    stamp = build / ARCH / "root.debs"
    listing = "".join(f"{deb.name}\n" for deb in chosen)
    if not (stamp.is_file() and stamp.read_text() == listing and target.is_dir()):
        stamp.unlink(missing_ok=True)
        shutil.rmtree(target, ignore_errors=True)
        target.mkdir(parents=True)
        for deb in chosen:
            subprocess.run(["dpkg-deb", "-x", str(deb), str(target)], check=True)
        stamp.write_text(listing)
    python_version(target)  # the root is useless without exactly one interpreter
    return target


def emulator(root: Path) -> list[str]:
    """The command that runs an arm64 program under the emulator, with libraries from `root`."""
    if shutil.which(EMULATOR) is None:
        fail(f"{EMULATOR} not found (Debian's qemu-user-static)")
    return [EMULATOR, "-L", str(root)]


def interpreter(root: Path) -> list[str]:
    """The command that runs the root's interpreter under the emulator, libraries from `root`."""
    return [*emulator(root), str(root / "usr" / "bin" / f"python{python_version(root)}")]


if __name__ == "__main__":
    print(prepare())
