def test_lowest_priority_first_and_lifo_among_equals(queue):
    for priority, item in [(1, "a"), (1, "b"), (0, "x"), (-5, "y"), (7, "z")]:
        queue.push(priority, item)
    assert [queue.pop() for _ in range(6)] == ["y", "x", "b", "a", "z", None]
