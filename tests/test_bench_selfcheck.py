"""The benchmark's self-check, which says whether a new run set reproduces the published one:
a new median counts as within when it lies in the published range as the tables state it,
and only the digits the tables show decide."""

import math
import sys
from pathlib import Path

import pytest

# The benchmark's modules import each other by name from bench/; the path is put back at once,
# so that imports elsewhere in the suite do not search bench/.
BENCH = str(Path(__file__).resolve().parents[1] / "bench")
sys.path.insert(0, BENCH)
try:
    from selfcheck import check, status
finally:
    sys.path.remove(BENCH)

INF = math.inf


def fig(median, lo, hi):
    return {"median": median, "lo": lo, "hi": hi}


def inverse(k_median, k_lo, k_hi):
    """A ratio below 1, given by the k of 1/k."""
    return fig(1 / k_median, 1 / k_lo, 1 / k_hi)


@pytest.mark.parametrize(
    "key, new, published, expected",
    [
        # A figure every process measures alike has a range of no width: a page more, in
        # the fourth digit, is still the figure the table states.
        ("memory|heapq", fig(136.61, 136.61, 136.61), fig(136.63, 136.62, 136.63), "within"),
        ("memory|iheap", fig(91.1, 91.1, 91.2), fig(96.5, 96.4, 96.5), "DISAGREE"),
        # Ratios from 2 to 10 are stated to one decimal: 6.27 reads 6.3, 6.24 reads 6.2.
        ("ratio|descending|100|SortedList", fig(6.27, 6.1, 6.9), fig(6.6, 6.3, 7.0), "within"),
        ("ratio|descending|100|SortedList", fig(6.24, 6.1, 6.9), fig(6.6, 6.3, 7.0), "overlap"),
        # Below 1 a ratio is stated as 1/k, rounded on k.
        ("ratio|hold|1000000|heapq", inverse(57.4, 60, 50), inverse(54, 57, 47), "within"),
        ("ratio|hold|1000000|heapq", inverse(58, 60, 50), inverse(54, 57, 47), "overlap"),
        ("ratio|hold|1000000|heapq", inverse(70, 75, 65), inverse(54, 57, 47), "DISAGREE"),
        # Near 1, two decimals: 0.994 and 0.995 both read 1/1.01.
        ("ratio|hold|30000|queue.PQ", fig(0.994, 0.97, 1.2), fig(1.12, 0.995, 1.84), "within"),
        ("ratio|hold|30000|queue.PQ", fig(0.985, 0.97, 1.2), fig(1.12, 0.995, 1.84), "overlap"),
        # Crossovers are stated to two digits; one never reached is inf on both sides.
        ("crossover|hold|heapq", fig(16_400, 9000, 17_000), fig(11_000, 10_000, 16_000), "within"),
        ("crossover|hold|heapq", fig(INF, INF, INF), fig(9000, 8000, INF), "within"),
        ("crossover|hold|heapq", fig(INF, INF, INF), fig(9000, 8000, 10_000), "DISAGREE"),
    ],
)
def test_status_holds_the_median_to_the_stated_range(key, new, published, expected):
    assert status(key, new, published) == expected


def test_a_figure_the_published_run_set_lacks_is_counted_apart(tmp_path):
    summary = {**fig(2.0, 1.9, 2.1), "values": [1.9, 2.0, 2.1]}
    published = tmp_path / "published.json"
    published.write_text(
        '{"machine": {"date": "then"}, "figures": {"ratio|alone|heapq": '
        '{"median": 2.0, "lo": 1.9, "hi": 2.1, "values": [1.9, 2.0, 2.1]}}}'
    )
    figs = {"ratio|alone|heapq": summary, "ratio|descending|alone|heapq": summary}
    lines, counts = check(figs, published)
    assert counts == {"within": 1, "overlap": 0, "DISAGREE": 0}
    assert "1 figures in both" in lines[0]
    assert "1 figures of this run set are not in the published one" in lines[0]
