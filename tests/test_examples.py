"""Every script under examples/ runs against the installed module and reports its own checks."""

import textwrap
from pathlib import Path

import pytest

from conftest import run_python

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# What each example must print: its result, and the line it prints once its self-check passed.
EXPECTED = {
    "quickstart.py": [
        "in priority order: ['fix the outage', 'answer the mail', 'write the report']",
        "equal priorities, last in first out: ['third', 'second', 'first']",
        "a priority past 32 bits is refused: out of range integral type conversion attempted",
        "heapq, which compares items on equal priorities, fails: '<' not supported",
        "4 threads pushed 4000 items",
        "quickstart: all checks passed",
    ],
    "dijkstra.py": [
        "graph: 800 nodes, 4800 edges (seed 2024)",
        "all 800 distances match the reference implementation",
    ],
    "work_queue.py": [
        "4 producers queued 10000 tasks; 3 consumers did 10000",
        "every task was done exactly once, and every thread has finished",
    ],
    "scheduler.py": [
        "   225 ms  report:upload-a",
        "  2880 ms  upload-c (attempt 4)",
        "45 events up to 6000 ms, 24 of them heartbeats",
        "the timeline is in time order and holds exactly the events that were due",
    ],
}


def run_example(name, *args, env=None):
    return run_python(EXAMPLES / name, *args, env=env, cwd=EXAMPLES.parent)


def test_every_example_is_covered():
    assert sorted(path.name for path in EXAMPLES.glob("*.py")) == sorted(EXPECTED)


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_example_runs_and_passes_its_checks(name):
    result = run_example(name)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stderr == ""
    for line in EXPECTED[name]:
        assert line in result.stdout


@pytest.mark.parametrize(
    ("name", "args", "expected"),
    [
        (
            "dijkstra.py",
            ["--nodes", "300", "--edges-per-node", "3", "--seed", "7"],
            "all 300 distances match the reference implementation",
        ),
        (
            "work_queue.py",
            ["--producers", "1", "--consumers", "8", "--tasks", "3000"],
            "1 producers queued 3000 tasks; 8 consumers did 3000",
        ),
        (
            "work_queue.py",
            ["--producers", "6", "--consumers", "1", "--tasks", "500"],
            "6 producers queued 3000 tasks; 1 consumers did 3000",
        ),
        (
            "scheduler.py",
            ["--until", "100000"],
            "the timeline is in time order and holds exactly the events that were due",
        ),
    ],
)
def test_example_with_other_settings(name, args, expected):
    result = run_example(name, *args)
    assert result.returncode == 0, result.stdout + result.stderr
    assert expected in result.stdout


# A stand-in module whose queue pops the highest priority first. Each example's self-check
# must notice, or its "all checks passed" line would prove nothing. A pop from any thread but
# the main one waits until the main thread has pushed: the work queue's consumers start only
# once the main thread queues the stop markers, when every task is queued too, so the markers
# meet a backlog that a misordered queue lets them overtake, however many cores run it.
HIGHEST_FIRST = textwrap.dedent("""
    import bisect
    import threading

    __all__ = ["PriorityQueue"]

    class PriorityQueue:
        def __init__(self):
            self._entries, self._lock = [], threading.Lock()
            self._main_pushed = threading.Event()

        def push(self, priority, item):
            with self._lock:
                bisect.insort(self._entries, (priority, item), key=lambda entry: entry[0])
            if threading.current_thread() is threading.main_thread():
                self._main_pushed.set()

        def pop(self):
            if threading.current_thread() is not threading.main_thread():
                self._main_pushed.wait()
            with self._lock:
                return self._entries.pop()[1] if self._entries else None
""")


# Alone under pytest-run-parallel: the stand-in holds the consumers back only until the main
# thread's first stop marker, and with eight copies at once on a loaded machine the main thread
# can be kept from queueing the others while one consumer drains every task, so the misordered
# queue would go unnoticed.
@pytest.mark.thread_unsafe(reason="the stand-in's hold on the consumers depends on scheduling")
@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_example_self_check_catches_a_misordered_queue(name, tmp_path):
    (tmp_path / "velmora_native.py").write_text(HIGHEST_FIRST)
    result = run_example(name, env={"PYTHONPATH": str(tmp_path)})
    assert result.returncode != 0, result.stdout
    assert EXPECTED[name][-1] not in result.stdout
