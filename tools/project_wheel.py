"""The project's wheel as the tools build and find it: the one `pip wheel` command that builds
it from this checkout, and the release wheel of an architecture in wheelhouse/. Standard
library only, so that any interpreter the tools start can import it.
"""

from __future__ import annotations

import sys
from collections.abc import Iterable
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def pip_wheel(python: str | Path, out: Path, settings: Iterable[str] = ()) -> list[str]:
    """The command with which `python`'s pip builds the wheel of this checkout into `out`,
    nothing else, with each "key=value" of `settings` passed to the build backend."""
    return [
        str(python),
        *("-m", "pip", "wheel", "--no-deps", "--quiet", "--disable-pip-version-check"),
        *("-w", str(out)),
        # The long spelling: pip before 23.1 (Debian bookworm's 23.0.1, in a venv made from its
        # python3) has --config-settings but not its short form -C.
        *(f"--config-settings={setting}" for setting in settings),
        str(ROOT),
    ]


def find_wheel(
    given: Path | None, arch: str, abi: str = "cp310-abi3", family: str = "manylinux"
) -> Path:
    """`given`, else the one `abi` wheel of `arch` and of the platform tag `family` (manylinux or
    musllinux) in wheelhouse/ (tools/build_wheels.py puts it there); stops the tool when there
    is none or more than one."""
    if given:
        return given.resolve()
    found = sorted((ROOT / "wheelhouse").glob(f"velmora_native-*-{abi}-{family}*_{arch}.whl"))
    if len(found) != 1:
        sys.exit(
            f"expected one {abi} {family} {arch} wheel in wheelhouse/, found "
            f"{[w.name for w in found]}; run tools/build_wheels.py or name the wheel"
        )
    return found[0]
