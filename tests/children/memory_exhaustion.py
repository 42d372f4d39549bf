"""Child of test_lifetime.py: pushes under an address-space limit until the storage cannot grow,
then checks that the queue kept every entry and stays usable. Prints "OK" and the count."""

import resource
import sys

from conftest import layout
from velmora_native import PriorityQueue


def address_space():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()


queue = PriorityQueue()
view = layout(queue)
earlier = [object() for _ in range(1000)]
for priority, item in enumerate(earlier):
    queue.push(-priority, item)  # distinct priorities, each new one the lowest
item = object()
base = sys.getrefcount(item)
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
# Address space for 64 MiB more: the store's doubling runs out long before Python does.
limit = address_space() + 64 * 2**20
try:
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
except (ValueError, OSError) as exc:
    print("SKIP: cannot limit the address space:", exc)
    raise SystemExit(0) from None
if resource.getrlimit(resource.RLIMIT_AS)[0] != limit:
    # A user-mode emulator accepts the limit but keeps it off its own process.
    print("SKIP: the address-space limit did not take (an emulator?)")
    raise SystemExit(0)

push = queue.push
error = None
try:
    for _ in range(50_000_000):
        push(-5000, item)  # lowest every time: appended, no Python objects made per call
except MemoryError as caught:
    error = caught
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
assert type(error) is MemoryError and error.args == (), repr(error)

# It failed growing the store (capacity runs 4, 8, 16, ...), not elsewhere in Python.
flooded = view.length - len(earlier)
assert view.length == view.capacity, (view.length, view.capacity)
assert view.capacity & (view.capacity - 1) == 0, view.capacity
assert flooded > 100000, flooded
assert view.poisoned == 0 and view.lock_word == 0 and view.borrow_count == 0
# The failed push kept no reference to its item, and no entry was lost.
assert sys.getrefcount(item) == base + flooded
queue.push(-6000, "still works")
assert queue.pop() == "still works"
for _ in range(flooded):
    assert queue.pop() is item
assert sys.getrefcount(item) == base
assert [queue.pop() for _ in earlier] == earlier[::-1]
assert queue.pop() is None
queue.push(1, item)
assert queue.pop() is item
print("OK", flooded)
