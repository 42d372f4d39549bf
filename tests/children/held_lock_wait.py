"""Child of test_interruptible_wait.py: waits in OPERATION (push or pop) for a lock that is never
released until DELIVERY makes a handler raise, five times. Arguments: OPERATION DELIVERY (one of
test_interruptible_wait.DELIVERIES). Prints "interrupted"."""

import os
import signal
import statistics
import sys
import threading
import time

from conftest import layout
from velmora_native import PriorityQueue

OPERATION, DELIVERY = sys.argv[1], sys.argv[2]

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
        # The delay runs from the return of start(), which a loaded free-threaded interpreter
        # can take longer than the delay to come back from: the signal would come before the
        # call.
        started = threading.Event()

        def interrupt():
            started.wait()
            time.sleep(0.025)
            sent.append(time.monotonic())
            if sys.platform == "win32":
                # os.kill(pid, SIGINT) ends the process there; the C library's raise() runs
                # CPython's handler on this thread, which leaves the Python one to the main
                # thread, as a console's Ctrl-C does.
                signal.raise_signal(signal.SIGINT)
            else:
                os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt).start()
        started.set()
elif DELIVERY == "SIGTERM from a thread, whose handler raises":
    # Windows has no SIGALRM: the signal comes from a thread, as above.
    expected = TimeoutError
    signal.signal(signal.SIGTERM, ring)

    def deliver():
        def ring_later():
            time.sleep(0.025)
            sent.append(time.monotonic())
            signal.raise_signal(signal.SIGTERM)

        threading.Thread(target=ring_later).start()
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
