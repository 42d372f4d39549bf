"""Memory per queued entry: the growth of a child process's resident size while it queues
`count` entries, for each peer.

The child hands the allocator's free pages back to the system (glibc's malloc_trim) before it
reads its size, at both ends: what the allocator keeps after the fill's growing and freeing
depends on the layout of the heap, which moves with as little as the working directory's name:
untrimmed, iheap with its items in a dict grew by anything from 91 to 100 B per entry from one
directory to another. Trimmed, the growth is the memory the queue holds."""

from __future__ import annotations

import os
import subprocess
import sys

from peers import PEERS

MEMORY_CHILD = r"""
import ctypes, gc, sys, heapq, itertools
try:
    trim = ctypes.CDLL(None).malloc_trim
except AttributeError:  # not glibc: nothing to trim with
    trim = lambda pad: 0
def rss():
    gc.collect()
    trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * {page}
peer, count = sys.argv[1], int(sys.argv[2])
item = object()
# Priorities from the top down: every push lands last, so filling costs no insertion work; the
# storage ends the same whatever the order. They are distinct ints beyond the small-int cache,
# made during the fill, as a caller's priorities would be.
top = 2**31 - 1
if peer == "SortedList":
    from sortedcontainers import SortedList
elif peer == "heapx":
    import heapx
elif peer.startswith("iheap"):
    import iheap
import velmora_native
before = rss()
if peer == "velmora":
    q = velmora_native.PriorityQueue()
    for k in range(count):
        q.push(top - k, item)
elif peer == "heapq":
    q, c = [], itertools.count()
    for k in range(count):
        heapq.heappush(q, (top - k, next(c), item))
elif peer == "heapx":
    q, c = [], itertools.count()
    for k in range(count):
        heapx.push(q, (top - k, next(c), item))
elif peer == "iheap":
    q, items = iheap.IndexedHeap(), {}
    for k in range(count):
        items[q.push(top - k)] = item
elif peer == "iheap+list":
    # The layout iheap's documentation suggests: the items in a list indexed by handle.
    q, items = iheap.IndexedHeap(), []
    for k in range(count):
        handle = q.push(top - k)
        if handle == len(items):
            items.append(item)
        else:
            items[handle] = item
elif peer == "SortedList":
    q, c = SortedList(), itertools.count()
    for k in range(count):
        q.add((top - k, next(c), item))
elif peer == "list":
    q = []
    for k in range(count):
        q.append(item)
print((rss() - before) / count)
"""


def memory_per_entry(count: int) -> dict[str, float]:
    code = MEMORY_CHILD.replace("{page}", str(os.sysconf("SC_PAGE_SIZE")))
    peers = [p for p in PEERS if p != "queue.PQ"] + ["list"]
    if "iheap" in PEERS:
        peers.insert(peers.index("iheap") + 1, "iheap+list")
    result = {}
    for peer in peers:
        out = subprocess.run(
            [sys.executable, "-c", code, peer, str(count)],
            capture_output=True,
            text=True,
            check=True,
        )
        result[peer] = float(out.stdout)
    return result
