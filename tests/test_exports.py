"""The shared library exports its entry point and nothing else."""

import shutil
import subprocess

import pytest

import velmora_native


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_only_the_entry_point_is_exported():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", velmora_native.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    symbols = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert symbols == {"PyInit_velmora_native"}
