"""The shared library exports its entry point and nothing else. This is the one place that
checks it; CI installs nm, so there a missing nm fails instead of skipping."""

import os
import shutil
import subprocess

import pytest

import velmora_native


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
