"""bench/scaling.py's native ceiling: built from this checkout's store, lock and platform layer
exactly as the benchmark builds it, and run for a moment on each workload, with one thread and
with two. A source that moves or a platform file that is split leaves the benchmark unable to
print its ceiling column; this is where that shows, without a benchmark run."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
try:
    import scaling
finally:
    sys.path.remove(str(BENCH))

pytestmark = pytest.mark.skipif(
    sys.platform != "linux" or shutil.which(os.environ.get("CXX", "g++")) is None,
    reason="the ceiling is a Linux program built with the system's C++ compiler",
)


@pytest.fixture(scope="module")
def ceiling(tmp_path_factory):
    return scaling.build_ceiling(tmp_path_factory.mktemp("ceiling"))


@pytest.mark.parametrize("workload", scaling.WORKLOADS)
@pytest.mark.parametrize("threads", [1, 2])
def test_the_ceiling_builds_and_counts_pairs(ceiling, workload, threads):
    cores = sorted(os.sched_getaffinity(0))[:1] * threads
    out = subprocess.run(
        [str(ceiling), workload, str(threads), "0.05", "22", *map(str, cores)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert float(out.stdout) > 0
