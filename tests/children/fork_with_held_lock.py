"""Child of test_interruptible_wait.py: a forked child waits for an inherited held lock until an
alarm ends the wait. Prints "child interrupted"."""

import os
import signal

from conftest import layout
from velmora_native import PriorityQueue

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
