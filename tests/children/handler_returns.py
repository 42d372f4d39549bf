"""Child of test_interruptible_wait.py: handlers that return keep a push waiting until the lock
is let go. Prints "waited"."""

import signal
import sys
import threading
import time

from conftest import layout, let_go_of_lock, lock_sleepers
from velmora_native import PriorityQueue

queue = PriorityQueue()
view = layout(queue)
rings = []
stop_ringing = threading.Event()


def ring(signum, frame):
    rings.append(time.monotonic())


if sys.platform == "win32":
    # No SIGALRM there: a thread raises SIGTERM every 20 ms, whose handler returns.
    signal.signal(signal.SIGTERM, ring)

    def ring_often():
        while not stop_ringing.wait(0.02):
            signal.raise_signal(signal.SIGTERM)

    threading.Thread(target=ring_often).start()
else:
    signal.signal(signal.SIGALRM, ring)
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)


def let_go():
    # The 0.3 s count from when push sleeps on the word (it counts a sleeper), not from
    # this thread's start, which a loaded machine may keep the main thread from reaching push.
    while lock_sleepers(view) == 0:
        time.sleep(0.001)
    time.sleep(0.3)
    let_go_of_lock(view)  # the sleeper wakes at its next poll


view.lock_word = 1
threading.Thread(target=let_go).start()
queue.push(0, "pushed")
stop_ringing.set()
if sys.platform != "win32":
    signal.setitimer(signal.ITIMER_REAL, 0)
assert len(rings) >= 2, rings
assert view.lock_word == 0 and view.length == 1
assert queue.pop() == "pushed"
print("waited")
