"""A daemon thread that is inside the module when the interpreter exits.

At exit the interpreter ends a daemon thread that tries to take the interpreter lock back; on
the versions that do so by unwinding the thread, that unwind passes through the module's
frames, which must let it through without touching the interpreter. A fault shows as an abort
of the child process instead of a clean exit.
"""

from conftest import run_python

CHURN_AT_EXIT = """
    import threading, time
    from velmora_native import PriorityQueue

    queue = PriorityQueue()
    started = threading.Event()

    def churn():
        item = object()
        started.set()
        while True:  # gives the interpreter lock up and takes it back, over and over
            queue.push(1, item)
            queue.pop()

    threading.Thread(target=churn, daemon=True).start()
    started.wait()
    time.sleep(0.2)
    print("exiting", flush=True)
"""


def test_daemon_thread_pushing_and_popping_at_exit_ends_cleanly():
    for _ in range(3):  # the thread is caught at a different point of a call each time
        result = run_python(CHURN_AT_EXIT, timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stdout == "exiting\n"
        assert "panicked" not in result.stderr and "terminate" not in result.stderr
