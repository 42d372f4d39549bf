"""Child of test_interruptible_wait.py: forks while threads keep a large queue busy; each child
finishes or is interrupted. Prints how many of each."""

import os
import random
import signal
import threading
import warnings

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
