#!/usr/bin/env python3
"""Build the wheel with the newest CPython available and import it on the oldest one.

The wheel is tagged cp310-abi3, so every CPython from 3.10 on installs it, whichever one built
it; but an interpreter loads the module only under a file name it looks for, and the building
interpreter's preferred stable-ABI name is not one that older interpreters know. So the wheel
built by the newest interpreter must hold the module as velmora_native.abi3.so and import on
the oldest.

The newest: with --sid, the newest python3.X inside the Debian sid root (tools/sid_root.py,
made when missing), where the build runs with chroot; else the newest CPython with the GIL
that the test matrix finds on this machine (tools/interpreters.py). The oldest: the oldest one
it finds.

    python3 tools/check_oldest_import.py          # the newest on this machine
    python3 tools/check_oldest_import.py --sid    # sid's newest (as CI runs it; needs root)
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import interpreters  # noqa: E402
import project_wheel  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
MODULE = "velmora_native.abi3.so"
# The import and one round trip, from outside the checkout, so that the installed module is
# the one loaded; folders given as arguments go first on the path.
ROUND_TRIP = """
import sys
sys.path[:0] = sys.argv[1:]
import velmora_native
queue = velmora_native.PriorityQueue()
queue.push(2, "later")
queue.push(1, "first")
assert [queue.pop(), queue.pop(), queue.pop()] == ["first", "later", None]
print(f"imported {velmora_native.__file__} on {sys.version.split()[0]}")
"""


def run(command: list[str], **kwargs) -> subprocess.CompletedProcess:
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}\n{result.stdout}{result.stderr}")
    return result


def build_commands(python: str, work: Path) -> list[list[str]]:
    """A virtual environment of `python` in `work`, and the wheel built there into work/wheel."""
    venv_python = str(work / "venv-build" / "bin" / "python")
    return [
        [python, "-m", "venv", str(work / "venv-build")],
        project_wheel.pip_wheel(venv_python, work / "wheel"),
    ]


def newest_in_sid(root: Path) -> str:
    found = [p.name for p in (root / "usr" / "bin").glob("python3.*")]
    minors = [int(m[1]) for m in map(re.compile(r"python3\.(\d+)").fullmatch, found) if m]
    if not minors:
        sys.exit(f"no python3.X in the sid root {root}")
    return f"/usr/bin/python3.{max(minors)}"


def in_sid(root: Path, command: list[str], binds: list[Path], env=None) -> str:
    import sid_root

    result = sid_root.run(root, command, binds=binds, cwd=binds[-1], env=env, capture=True)
    if result.returncode != 0:
        sys.exit(f"failed in the sid root: {' '.join(command)}\n{result.stdout}{result.stderr}")
    return result.stdout


def check_module_name(wheel: Path) -> None:
    with zipfile.ZipFile(wheel) as archive:
        modules = [n for n in archive.namelist() if n.startswith("velmora_native.")]
    if modules != [MODULE]:
        sys.exit(f"the wheel holds the module as {modules}, not [{MODULE!r}]")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sid", action="store_true", help="build with the sid root's newest")
    args = parser.parse_args()
    found = {f.version: f.path for f in interpreters.find().values()}
    if not found:
        sys.exit("no CPython >= 3.10 found")
    (major, minor), oldest = min(found.items())
    oldest_label = f"CPython {major}.{minor} ({oldest})"
    with tempfile.TemporaryDirectory(prefix="velmora-oldest-") as tmp:
        work = Path(tmp)
        if args.sid:
            import sid_root

            root = sid_root.prepare()
            python = newest_in_sid(root)
            for command in build_commands(python, work):
                in_sid(root, command, [ROOT, work])
            builder = in_sid(root, [python, "-V"], [work]).strip() + f" in the sid root ({python})"
        else:
            (major, minor), newest = max(found.items())
            for command in build_commands(newest, work):
                run(command)
            builder = f"CPython {major}.{minor} ({newest})"
        (wheel,) = (work / "wheel").glob("velmora_native-*.whl")
        print(f"== {wheel.name}, built by {builder}", flush=True)
        check_module_name(wheel)

        print(f"== importing it on {oldest_label}", flush=True)
        if args.sid:
            # The wheel links the sid root's C++ runtime, newer than this machine's: the oldest
            # interpreter imports it inside the root, as it would on the machine that built it.
            # The wheel is unpacked onto its path, as an installer would lay it out.
            site = work / "site"
            zipfile.ZipFile(wheel).extractall(site)
            prefix = Path(run([oldest, "-c", "import sys; print(sys.base_prefix)"]).stdout.strip())
            output = in_sid(root, [oldest, "-I", "-c", ROUND_TRIP, str(site)], [prefix, work])
        else:
            run([oldest, "-m", "venv", str(work / "venv-oldest")])
            venv_python = str(work / "venv-oldest" / "bin" / "python")
            install = [
                venv_python,
                "-m",
                "pip",
                "install",
                "--quiet",
                "--disable-pip-version-check",
            ]
            run([*install, str(wheel)])
            output = run([venv_python, "-c", ROUND_TRIP], cwd=work).stdout
        print("   " + output.strip(), flush=True)
    print(f"the wheel built by {builder} imports on {oldest_label}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
