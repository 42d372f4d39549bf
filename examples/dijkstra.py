"""Shortest paths with PriorityQueue: Dijkstra's algorithm on a generated weighted graph.

    python3 examples/dijkstra.py [--nodes N] [--edges-per-node K] [--seed S]

The queue holds node numbers under their tentative distance, so a node is popped at its
shortest distance first. A node can be queued several times (a later, shorter path pushes it
again); the stale copies are skipped when they come out. The result is checked against a plain
O(V^2) implementation that uses no queue at all, and the script exits non-zero on a mismatch.
"""

from __future__ import annotations

import argparse
import random
from typing import cast

from velmora_native import PriorityQueue

INFINITY = 2**31 - 1  # distances are queue priorities, so they stay within 32 bits
Graph = list[list[tuple[int, int]]]  # graph[u] = [(v, weight), ...]


def generate_graph(nodes: int, edges_per_node: int, seed: int) -> Graph:
    """A random directed graph whose weights are 1 to 100; a ring keeps every node reachable."""
    rng = random.Random(seed)
    graph: Graph = [[] for _ in range(nodes)]
    for u in range(nodes):
        graph[u].append(((u + 1) % nodes, rng.randint(50, 100)))
        for _ in range(edges_per_node - 1):
            graph[u].append((rng.randrange(nodes), rng.randint(1, 100)))
    return graph


def dijkstra(graph: Graph, source: int) -> tuple[list[int], list[int]]:
    """Distances from `source` and each node's predecessor on a shortest path (-1 for none)."""
    distance = [INFINITY] * len(graph)
    previous = [-1] * len(graph)
    done = [False] * len(graph)
    distance[source] = 0
    frontier = PriorityQueue()
    frontier.push(0, source)
    while (popped := frontier.pop()) is not None:
        u = cast(int, popped)  # only node numbers are queued
        if done[u]:
            continue  # a stale copy: u was settled through a shorter path already
        done[u] = True
        for v, weight in graph[u]:
            candidate = distance[u] + weight
            if candidate < distance[v]:
                distance[v] = candidate
                previous[v] = u
                frontier.push(candidate, v)
    return distance, previous


def reference_distances(graph: Graph, source: int) -> list[int]:
    """The same distances by repeated linear scans for the nearest unsettled node."""
    distance = [INFINITY] * len(graph)
    done = [False] * len(graph)
    distance[source] = 0
    for _ in range(len(graph)):
        u = min((n for n in range(len(graph)) if not done[n]), key=distance.__getitem__)
        if distance[u] == INFINITY:
            break
        done[u] = True
        for v, weight in graph[u]:
            distance[v] = min(distance[v], distance[u] + weight)
    return distance


def path_to(previous: list[int], target: int) -> list[int]:
    path = [target]
    while previous[path[-1]] != -1:
        path.append(previous[path[-1]])
    return path[::-1]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--nodes", type=int, default=800)
    parser.add_argument("--edges-per-node", type=int, default=6)
    parser.add_argument("--seed", type=int, default=2024)
    args = parser.parse_args()

    graph = generate_graph(args.nodes, args.edges_per_node, args.seed)
    distance, previous = dijkstra(graph, 0)
    expected = reference_distances(graph, 0)

    farthest = max(range(len(graph)), key=distance.__getitem__)
    path = path_to(previous, farthest)
    edges = sum(len(out) for out in graph)
    print(f"graph: {len(graph)} nodes, {edges} edges (seed {args.seed})")
    shown = " -> ".join(map(str, path[:6])) + (" -> ..." if len(path) > 6 else "")
    print(
        f"farthest node from 0: {farthest} at distance {distance[farthest]}, "
        f"{len(path) - 1} edges: {shown}"
    )
    # The path must add up to the distance it claims, over the cheapest edge between each pair.
    cheapest: dict[tuple[int, int], int] = {}
    for u, out in enumerate(graph):
        for v, weight in out:
            cheapest[u, v] = min(weight, cheapest.get((u, v), INFINITY))
    path_length = sum(cheapest[u, v] for u, v in zip(path, path[1:]))
    mismatched = [n for n in range(len(graph)) if distance[n] != expected[n]]
    if mismatched:
        raise SystemExit(f"dijkstra: MISMATCH with the reference at {len(mismatched)} nodes")
    if path_length != distance[farthest]:
        raise SystemExit(f"dijkstra: the path adds up to {path_length}, not {distance[farthest]}")
    print(f"all {len(graph)} distances match the reference implementation")


if __name__ == "__main__":
    main()
