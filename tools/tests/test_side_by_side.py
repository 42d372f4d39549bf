""".ci/side_by_side.py's time limit: a command that outlasts it is ended with every process it
started, fails with the log it printed so far, and leaves the other commands' verdicts as they
were. Without the limit, a check that hangs outside any test keeps the whole CI run going until
CI's own limit ends it, and its log is never printed."""

import os
import subprocess
import sys
import time
from pathlib import Path

TOOL = Path(__file__).resolve().parents[2] / ".ci" / "side_by_side.py"


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its parent's wait is missing.
    status = Path(f"/proc/{pid}/stat")
    return not (status.exists() and status.read_text().split(")")[-1].split()[0] == "Z")


def test_a_command_past_its_limit_is_ended_with_its_children_and_fails(tmp_path):
    pids = tmp_path / "pids"
    hung = f"echo before the hang; sleep 300 & echo $! > {pids}; wait"
    started = time.monotonic()
    out = subprocess.run(
        [sys.executable, str(TOOL), "--limit", "2", hung, "echo quick", "exit 3"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert time.monotonic() - started < 60
    assert out.returncode == 1
    assert f"== {hung}: FAILED (ended after its limit of 2 s)" in out.stdout
    assert "before the hang" in out.stdout
    assert "== echo quick: passed" in out.stdout
    assert "== exit 3: FAILED (exit 3)" in out.stdout
    (child,) = map(int, pids.read_text().split())
    deadline = time.monotonic() + 10
    while alive(child) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not alive(child), "the hung command's background child outlived it"
