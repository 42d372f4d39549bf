"""A call that waits for a queue's lock, held by a thread that never lets go, can be ended by a
signal handler that raises, as threading.Lock.acquire() can, and then it changes nothing. The
lock is held by setting its word with ctypes, so no thread ever releases it. Each case runs in a
fresh interpreter: a regression shows as a child that never ends."""

import pytest

from conftest import run_python


def expect_output(code, stdout, timeout=120):
    """Runs `code` in a fresh interpreter, which must exit cleanly and print `stdout`."""
    done = run_python(code, timeout=timeout)
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stderr[-2000:]}"
    assert done.stdout == stdout


# The main thread waits in OPERATION for a lock that nobody will release, until DELIVERY makes
# a handler raise; WAITS times. Afterwards the item's count, the queue and its borrow counter are
# as before, and the lock is still held, as its holder left it. The handler runs at the wait's
# next poll, so the delay from the signal to the handler stays near the poll period: its median
# is bounded loosely, far above that period, so that a loaded machine does not fail it.
HELD_LOCK = """
import os, signal, statistics, sys, threading, time
from velmora_native import PriorityQueue
from conftest import layout

WAITS = 5
queue = PriorityQueue()
queue.push(1, "kept")
view = layout(queue)
item = object()
base = sys.getrefcount(item)
raised = TimeoutError("the alarm rang")
delays = []
sent = []

def ring(signum, frame):
    delays.append(time.monotonic() - sent[-1])
    raise raised

if DELIVERY == "SIGINT from a thread":
    expected = KeyboardInterrupt
    # A process started in the background of a shell without job control inherits SIGINT
    # ignored, and Python then leaves it so: install Python's own handler either way.
    def interrupted(signum, frame):
        delays.append(time.monotonic() - sent[-1])
        signal.default_int_handler(signum, frame)
    signal.signal(signal.SIGINT, interrupted)

    def deliver():
        def interrupt():
            time.sleep(0.025)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
else:
    expected = TimeoutError
    signal.signal(signal.SIGALRM, ring)

    def deliver():
        sent.append(time.monotonic() + 0.025)
        signal.setitimer(signal.ITIMER_REAL, 0.025)

view.lock_word = 1
for _ in range(WAITS):
    deliver()
    try:
        if OPERATION == "push":
            queue.push(0, item)
        else:
            queue.pop()
    except expected as exc:
        assert expected is not TimeoutError or exc is raised
    else:
        raise AssertionError("the wait ended without the handler's exception")
    assert view.lock_word != 0, "the holder's lock was released"
    assert sys.getrefcount(item) == base
    assert (view.length, view.borrow_count, view.poisoned) == (1, 0, 0)
assert len(delays) == WAITS, delays
assert statistics.median(delays) < 0.05, delays
view.lock_word = 0  # let go, as the holder would
assert [queue.pop(), queue.pop()] == ["kept", None]
print("interrupted")
"""


@pytest.mark.parametrize("operation", ["push", "pop"])
@pytest.mark.parametrize("delivery", ["SIGINT from a thread", "SIGALRM handler that raises"])
def test_wait_for_a_lock_never_released_ends_with_the_handlers_exception(operation, delivery):
    setting = f"OPERATION, DELIVERY = {operation!r}, {delivery!r}\n"
    expect_output(setting + HELD_LOCK, "interrupted\n", timeout=60)


# Handlers that return normally do not end the wait: the push goes on waiting until the lock is
# let go, then completes.
HANDLER_RETURNS = """
import signal, sys, threading, time
from velmora_native import PriorityQueue
from conftest import layout

queue = PriorityQueue()
view = layout(queue)
rings = []
signal.signal(signal.SIGALRM, lambda signum, frame: rings.append(time.monotonic()))
signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)

def let_go():
    time.sleep(0.3)
    view.lock_word = 0

view.lock_word = 1
threading.Thread(target=let_go).start()
queue.push(0, "pushed")
signal.setitimer(signal.ITIMER_REAL, 0)
assert len(rings) >= 2, rings
assert view.lock_word == 0 and view.length == 1
assert queue.pop() == "pushed"
print("waited")
"""


def test_handlers_that_return_keep_the_call_waiting_until_the_lock_is_free():
    expect_output(HANDLER_RETURNS, "waited\n", timeout=60)


# os.fork() copies a queue's lock word as it stands. A child of a process whose thread held a
# queue's lock at that moment inherits a lock that nobody will release.
FORK_WITH_HELD_LOCK = """
import os, signal, sys
from velmora_native import PriorityQueue
from conftest import layout

queue = PriorityQueue()
queue.push(1, "kept")
view = layout(queue)
view.lock_word = 1  # as a thread inside push or pop would leave it at the fork
pid = os.fork()
if pid == 0:
    def ring(signum, frame):
        raise TimeoutError
    signal.signal(signal.SIGALRM, ring)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        queue.pop()
        os._exit(1)
    except TimeoutError:
        os._exit(0 if view.length == 1 else 2)
view.lock_word = 0
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
assert queue.pop() == "kept"
print("child interrupted")
"""


def test_forked_child_waiting_for_an_inherited_lock_can_be_interrupted():
    expect_output(FORK_WITH_HELD_LOCK, "child interrupted\n", timeout=60)


# The same, for real: threads keep a large queue busy (each push moves most of it) while the
# main thread forks. Each child uses the queue under an alarm; it either finishes or is
# interrupted, and never hangs.
FORK_WHILE_BUSY = """
import os, random, signal, threading, warnings
from velmora_native import PriorityQueue

warnings.simplefilter("ignore", DeprecationWarning)  # 3.12+: fork() with threads running
queue = PriorityQueue()
for priority in range(300_000):
    queue.push(-priority, None)
stop = threading.Event()

def churn(seed):
    rng = random.Random(seed)
    while not stop.is_set():
        queue.push(rng.randrange(-300_000, 0), None)
        queue.pop()

workers = [threading.Thread(target=churn, args=(seed,)) for seed in range(4)]
for worker in workers:
    worker.start()
outcomes = {}
for _ in range(10):
    pid = os.fork()
    if pid == 0:
        def ring(signum, frame):
            raise TimeoutError
        signal.signal(signal.SIGALRM, ring)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            for _ in range(100):
                queue.push(0, None)
                queue.pop()
            os._exit(10)
        except TimeoutError:
            os._exit(11)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    outcomes[code] = outcomes.get(code, 0) + 1
stop.set()
for worker in workers:
    worker.join()
assert set(outcomes) <= {10, 11}, outcomes
print("finished", outcomes.get(10, 0), "interrupted", outcomes.get(11, 0))
"""


def test_children_forked_while_threads_use_a_queue_never_hang():
    done = run_python(FORK_WHILE_BUSY, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("finished ")
