"""A call that waits for a queue's lock, held by a thread that never lets go, can be ended by a
signal handler that raises, as threading.Lock.acquire() can, and then it changes nothing. The
lock is held by setting its word with ctypes, so no thread ever releases it. Each case runs in a
fresh interpreter: a regression shows as a child that never ends."""

import pytest

from conftest import CHILDREN, WINDOWS, expect_output, not_on_windows, run_python

# The main thread waits in OPERATION for a lock that nobody will release, until DELIVERY makes
# a handler raise; WAITS times. Afterwards the item's count, the queue and its borrow counter are
# as before, and the lock is still held, as its holder left it. The handler runs at the wait's
# next poll, so the delay from the signal to the handler stays near the poll period: its median
# is bounded loosely, far above that period, so that a loaded machine does not fail it.
HELD_LOCK = CHILDREN / "held_lock_wait.py"


# Windows has no SIGALRM, and os.kill(pid, SIGINT) ends the process there: both signals come
# from signal.raise_signal() on another thread.
DELIVERIES = (
    ["SIGINT from a thread", "SIGTERM from a thread, whose handler raises"]
    if WINDOWS
    else ["SIGINT from a thread", "SIGALRM handler that raises"]
)


@pytest.mark.parametrize("operation", ["push", "pop"])
@pytest.mark.parametrize("delivery", DELIVERIES)
def test_wait_for_a_lock_never_released_ends_with_the_handlers_exception(operation, delivery):
    expect_output(HELD_LOCK, "interrupted\n", operation, delivery, timeout=60)


# Handlers that return normally do not end the wait: the push goes on waiting until the lock is
# let go, then completes.
HANDLER_RETURNS = CHILDREN / "handler_returns.py"


def test_handlers_that_return_keep_the_call_waiting_until_the_lock_is_free():
    expect_output(HANDLER_RETURNS, "waited\n", timeout=60)


# os.fork() copies a queue's lock word as it stands. A child of a process whose thread held a
# queue's lock at that moment inherits a lock that nobody will release.
FORK_WITH_HELD_LOCK = CHILDREN / "fork_with_held_lock.py"

NO_FORK = not_on_windows("os.fork() does not exist there")


@NO_FORK
def test_forked_child_waiting_for_an_inherited_lock_can_be_interrupted():
    expect_output(FORK_WITH_HELD_LOCK, "child interrupted\n", timeout=60)


# The same, for real: threads keep a large queue busy (each push moves most of it) while the
# main thread forks. Each child uses the queue under an alarm; it either finishes or is
# interrupted, and never hangs.
FORK_WHILE_BUSY = CHILDREN / "fork_while_busy.py"


@NO_FORK
def test_children_forked_while_threads_use_a_queue_never_hang():
    done = run_python(FORK_WHILE_BUSY, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("finished ")
