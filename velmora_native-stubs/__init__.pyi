"""A thread-safe priority queue of arbitrary Python objects under signed 32-bit priorities.

Type information for the ``velmora_native`` extension module. The module itself carries no
docstrings; what a caller needs to know lives here.
"""

from typing import SupportsIndex, final

__all__ = ["PriorityQueue"]

@final
class PriorityQueue:
    """A queue of arbitrary objects, each queued under a signed 32-bit integer priority.

    ``pop()`` returns the item with the lowest priority; among equal priorities the item
    pushed last comes out first. Items are never inspected or compared, only priorities are,
    so objects without an ordering queue fine.

    Thread safety: any number of threads may call ``push`` and ``pop`` on one queue at once.
    Each call gives up the GIL while it works on the queue, and the queue serialises that work
    with a lock of its own. ``pop`` never blocks waiting for an item: it returns ``None`` when
    the queue is empty.

    The class cannot be subclassed, and it is not generic at run time: annotate a queue as
    plain ``PriorityQueue``. It is not tracked by the cycle collector, so a queue that can be
    reached from its own items is never freed.

    Besides the errors listed on each method, ``push`` and ``pop`` raise ``NativePanic`` when
    the module fails in a way no caller can correct (a queue whose lock an earlier failure
    left poisoned, say). ``NativePanic`` derives from ``BaseException``, not ``Exception``, and
    is no attribute of the module: catch it, if at all, as ``BaseException``.
    """

    def __new__(cls) -> PriorityQueue:
        """Make an empty queue. It takes no arguments.

        Raises ``TypeError`` for any argument, for instance
        "PriorityQueue.__new__() takes 0 positional arguments but 1 was given" or
        "PriorityQueue.__new__() got an unexpected keyword argument 'size'".
        """

    def push(self, priority: SupportsIndex, item: object) -> None:
        """Queue ``item`` under ``priority``. Both may be given by position or by keyword.

        ``priority`` is anything with ``__index__`` (``int``, ``bool``, ...) whose value lies in
        the signed 32-bit range, -2147483648 to 2147483647. The queue keeps a reference to
        ``item`` until it is popped or the queue is freed.

        Raises:
            OverflowError: "out of range integral type conversion attempted" for a value that
                fits a C long but not 32 bits; the interpreter's own ``OverflowError`` for a
                value beyond a C long.
            TypeError: "argument 'priority': ..." followed by the interpreter's message when
                ``priority`` is no integer (a ``str``, a ``float``, ``None``); a subclass of
                ``TypeError`` raised by ``__index__`` passes unchanged. Also for a malformed
                call, such as "PriorityQueue.push() missing 1 required positional argument:
                'item'".
            MemoryError: when the queue cannot grow; the queue keeps every entry it had and
                does not keep ``item``.
        """

    def pop(self) -> object | None:
        """Remove and return the item with the lowest priority, or ``None`` when empty.

        Among items of equal priority the one pushed last is returned first. The result is
        typed ``object``: narrow it (``isinstance``, ``typing.cast``) to what you queued.
        ``None`` is also what a queued ``None`` pops as, so queue a sentinel of your own if
        you need to tell the two apart.
        """
