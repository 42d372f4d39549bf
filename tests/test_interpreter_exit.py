"""A daemon thread that is inside the module when the interpreter exits.

At exit CPython 3.10 to 3.13 end a daemon thread that tries to take the interpreter lock back
by unwinding it (pthread_exit). The unwind can start in any interpreter call that runs Python
code: taking the lock back after a store operation, a finaliser run by a release, str() of an
object, an attribute lookup, printing an exception. It then passes through the module's frames,
which must let it through without touching the interpreter. A fault shows as an abort of the
child process ("terminate called ...", SIGABRT) instead of a clean exit.

Each scenario below keeps a daemon thread on one such path while the main thread exits. Where
the thread is caught differs from run to run, so each runs several times in fresh interpreters:
VELMORA_EXIT_RUNS times (4 unless set; 20 for a thorough check). All runs of all scenarios go
at once, in a pool of child processes.
"""

import concurrent.futures
import re
import textwrap

import pytest

from conftest import run_python, sized, usable_cores

RUNS = sized("VELMORA_EXIT_RUNS", 4)

# The daemon thread runs `step` over and over; the main thread lets it run for a moment and then
# exits, which finalises the interpreter under the thread's feet.
PRELUDE = """
import sys, threading, time
from velmora_native import PriorityQueue

class Slow:
    def __del__(self):
        time.sleep(0.005)  # gives the interpreter lock up inside a finaliser

def run_at_exit(step, expected=()):
    started = threading.Event()
    def loop():
        while True:
            try:
                step()
            except expected:
                pass
            started.set()
    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    started.wait()
    time.sleep(0.1)
    assert thread.is_alive(), "the step failed in an unexpected way"
    print("exiting", flush=True)

q = PriorityQueue()
"""

PRIORITY_RAISES = """
    class Index:
        def __index__(self):
            local = Slow()
            raise {0}("no")
    run_at_exit(lambda: q.push(Index(), "x"), {0})
"""

PRIORITY_RAISES_TEXT = """
    Panic = next(c for c in BaseException.__subclasses__() if c.__name__ == "NativePanic")
    class Text:
        def __str__(self):
            {0}
    class Priority:
        def __index__(self):
            local = Slow()
            raise TypeError(Text())
    run_at_exit(lambda: q.push(Priority(), None), BaseException)
"""

SCENARIOS = {
    "push and pop": """
        item = object()
        def step():
            q.push(1, item)
            q.pop()
        run_at_exit(step)
    """,
    # The module rewords a TypeError and drops the original, whose traceback holds a Slow;
    # another exception it takes and sets again.
    "refused priority, TypeError holding a slow finaliser": PRIORITY_RAISES.format("TypeError"),
    "refused priority, other exception holding a slow finaliser": PRIORITY_RAISES.format(
        "ValueError"
    ),
    # The module rewords the TypeError, rendering its argument, and drops the original, whose
    # __index__ frame holds a Slow. A __str__ that gives the lock up can see the thread ended,
    # after which that release must not touch the interpreter; one that raises NativePanic makes
    # the original go while that failure propagates, and its finaliser must not run inside the
    # unwind.
    "refused priority, TypeError(Text()), __str__ sleeps": PRIORITY_RAISES_TEXT.format(
        "time.sleep(0.002); return 'text'"
    ),
    "refused priority, TypeError(Text()), __str__ raises NativePanic": PRIORITY_RAISES_TEXT.format(
        "raise Panic('from __str__')"
    ),
    # The store refuses while the interpreter lock is given up, and takes it back afterwards.
    "poisoned store, pop": """
        from conftest import layout
        layout(q).poisoned = 1
        run_at_exit(q.pop, BaseException)
    """,
    # ... and drops its reference on the item of the refused push once the lock is back.
    "poisoned store, push of an item with a slow finaliser": """
        from conftest import layout
        layout(q).poisoned = 1
        item = Slow()
        run_at_exit(lambda: q.push(1, item), BaseException)
    """,
    "queue freed while it holds items with slow finalisers": """
        def step():
            freed = PriorityQueue()
            freed.push(1, Slow())
            freed.push(2, Slow())
            del freed
        run_at_exit(step)
    """,
    "keyword name whose __str__ sleeps": """
        class Name(str):
            def __str__(self):
                time.sleep(0.005)
                return "slow"
        run_at_exit(lambda: q.push(1, 2, **{Name("prio"): 3}), TypeError)
    """,
    # The exception of __str__ goes to sys.unraisablehook, which sleeps too.
    "keyword name whose __str__ raises": """
        class Name(str):
            def __str__(self):
                local = Slow()
                raise ValueError("no text")
        sys.unraisablehook = lambda report: time.sleep(0.005)
        run_at_exit(lambda: q.push(1, 2, **{Name("prio"): 3}), TypeError)
    """,
    # Only a direct call of the method's C function gets past the descriptor's own check.
    "foreign receiver whose type name lookup sleeps": """
        class Meta(type):
            def __getattribute__(cls, name):
                if name == "__qualname__":
                    time.sleep(0.005)
                return super().__getattribute__(name)
        class Foreign(metaclass=Meta):
            pass
        from conftest import call_pop
        receiver = Foreign()
        run_at_exit(lambda: call_pop(receiver), TypeError)
    """,
    # Resuming prints the Python traceback through sys.stderr.
    "resumed NativePanic printed through a slow sys.stderr": """
        Panic = next(c for c in BaseException.__subclasses__() if c.__name__ == "NativePanic")
        class Index:
            def __index__(self):
                raise Panic("from Python")
        class SlowStream:
            def write(self, text):
                time.sleep(0.001)
                return len(text)
            def flush(self):
                pass
        sys.stderr = SlowStream()
        run_at_exit(lambda: q.push(Index(), "x"), BaseException)
    """,
    # Failure reports and NativePanic from the daemon thread, and from a finaliser that the
    # main thread runs while it finalises the interpreter.
    "failure report written while the interpreter finalises": """
        import os
        from conftest import layout
        os.environ["VELMORA_NATIVE_BACKTRACE"] = "1"  # the longest report there is
        layout(q).poisoned = 1
        item = object()
        class Late:
            def __del__(self):
                try:
                    q.pop()
                except BaseException:
                    pass
        late = Late()
        run_at_exit(lambda: q.push(1, item), BaseException)
    """,
    # Python code run by the module calls the module again, then gives the lock up.
    "priority whose __index__ uses the queue and sleeps": """
        class Index:
            def __index__(self):
                q.push(2, Slow())
                q.pop()
                time.sleep(0.001)
                return 1
        def step():
            q.push(Index(), "x")
            q.pop()
        run_at_exit(step)
    """,
}

FAULT = re.compile(r"terminate|abort|Fatal Python error|Segmentation", re.IGNORECASE)


@pytest.fixture(scope="module")
def outcomes():
    """Every run of every scenario, started together; scenario name -> completed processes."""
    jobs = [
        (name, PRELUDE + textwrap.dedent(code))
        for name, code in SCENARIOS.items()
        for _ in range(RUNS)
    ]
    workers = max(2, min(16, usable_cores() // 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        done = list(
            pool.map(lambda job: (job[0], run_python(job[1], timeout=60, owned_at_exit=True)), jobs)
        )
    results = {name: [] for name in SCENARIOS}
    for name, result in done:
        results[name].append(result)
    return results


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_daemon_thread_inside_the_module_at_exit_ends_cleanly(outcomes, scenario):
    for result in outcomes[scenario]:
        fault = FAULT.search(result.stderr)
        assert result.returncode == 0 and fault is None, (result.returncode, result.stderr[-3000:])
        assert result.stdout == "exiting\n"
