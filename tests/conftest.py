"""Shared fixtures. The suite runs against the installed wheel, never the build tree."""

import pytest

import velmora_native


@pytest.fixture
def queue():
    return velmora_native.PriorityQueue()
