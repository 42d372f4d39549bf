"""A short run through every path of the module, for memory checkers: pushes and pops in
order, ties, extremes, growth, refused calls of every kind, a queue dropped while full, a
re-entrant __index__, and a few threads. Exits non-zero if any result is wrong."""

import threading

from velmora_native import PriorityQueue


class Item:
    def __init__(self, tag):
        self.tag = tag


class ReentrantIndex:
    def __init__(self, queue):
        self.queue = queue

    def __index__(self):
        self.queue.push(0, "from __index__")
        return self.queue.pop() and -1


def expect_refusal(call, error):
    try:
        call()
    except error:
        return
    raise AssertionError(f"{call} was not refused with {error.__name__}")


def main():
    q = PriorityQueue()
    assert q.pop() is None
    items = [Item(k) for k in range(100)]
    for k, item in enumerate(items):
        q.push((k * 7919) % 13 - 6, item)
    q.push(2**31 - 1, "max")
    q.push(-(2**31), "min")
    assert q.pop() == "min"
    popped = [q.pop() for _ in range(100)]
    assert [i.tag for i in popped] == sorted(range(100), key=lambda k: ((k * 7919) % 13 - 6, -k)), (
        "order"
    )
    assert q.pop() == "max" and q.pop() is None

    x = Item("x")
    for call, error in [
        (lambda: q.push(), TypeError),
        (lambda: q.push(1), TypeError),
        (lambda: q.push(1, x, 3), TypeError),
        (lambda: q.push(1, x, priority=2), TypeError),
        (lambda: q.push(1, item=x, prio=2), TypeError),
        (lambda: q.push("5", x), TypeError),
        (lambda: q.push(2**31, x), OverflowError),
        (lambda: q.push(2**63, x), OverflowError),
        (lambda: q.pop(1), TypeError),
        (lambda: PriorityQueue(1), TypeError),
        (lambda: PriorityQueue(**{1: 2}), TypeError),
    ]:
        expect_refusal(call, error)

    r = PriorityQueue()
    r.push(ReentrantIndex(r), "outer")
    assert r.pop() == "outer" and r.pop() is None

    full = PriorityQueue()
    for k in range(50):
        full.push(k % 5, Item(k))
    del full

    shared = PriorityQueue()

    def work(k):
        for n in range(200):
            shared.push(n % 9, (k, n))
            if n % 3:
                shared.pop()

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    left = []
    while (item := shared.pop()) is not None:
        left.append(item)
    assert len(left) == 4 * (200 - 133) and len(set(left)) == len(left), len(left)
    print("smoke: ok")


if __name__ == "__main__":
    main()
