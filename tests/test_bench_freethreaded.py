"""The free-threaded run set's figures: each interpreter's rates and ratios, each workload's
taken within that workload, 3.14t over the GIL 3.14 taken pair of processes by pair, and the
targets' verdicts, one for each workload."""

import sys
from pathlib import Path

import pytest

# The benchmark's modules import each other by name from bench/; the path is put back at once,
# so that imports elsewhere in the suite do not search bench/.
BENCH = str(Path(__file__).resolve().parents[1] / "bench")
sys.path.insert(0, BENCH)
try:
    from freethreaded_report import ft_figures, target_lines
finally:
    sys.path.remove(BENCH)


def process(alone_velmora, alone_heapq):
    """One process's samples of the alone case, in pairs per second."""
    return {"alone|velmora": [alone_velmora], "alone|heapq+Lock": [alone_heapq]}


# Three pairs of processes. The GIL 3.14's second process met a slow spell of the machine that
# its 3.14t partner, run straight before it, did not: the ratio of the medians (6 / 3 = 2.0)
# hides it, the pairs' own ratios (2.0, 3.0, 1.5) do not.
SAMPLES = {
    "3.14t": [process(6.0, 1.5), process(9.0, 3.0), process(3.0, 1.0)],
    "3.14": [process(3.0, 1.0), process(3.0, 1.0), process(2.0, 0.5)],
}


def test_over_the_gil_build_is_taken_pair_by_pair():
    f = ft_figures(SAMPLES)["ratio|3.14t-over-3.14|alone|velmora"]
    assert (f["median"], f["lo"], f["hi"]) == (2.0, 1.5, 3.0)


def test_ratios_on_one_interpreter_are_rates_this_queue_over_the_peer():
    figs = ft_figures(SAMPLES)
    assert figs["ratio|3.14t|alone|heapq+Lock"]["median"] == 3.0  # 6/1.5, 9/3, 3/1
    assert figs["value|3.14|alone|velmora"]["median"] == 3.0
    assert figs["ratio|3.14t-over-3.14|alone|heapq+Lock"]["lo"] == 1.5  # 1.5/1


def summary(median, lo, hi):
    return {"median": median, "lo": lo, "hi": hi}


@pytest.mark.parametrize(
    "alone, verdict",
    [
        (summary(2.5, 2.1, 2.9), "met |"),
        (summary(2.0, 1.8, 2.4), "met, not by every process |"),
        (summary(1.43, 1.35, 1.44), "missed: the median is 72% of the target |"),
    ],
)
def test_targets_say_met_or_by_how_much_they_were_missed(alone, verdict):
    (line,) = [x for x in target_lines({"ratio|3.14t-over-3.14|alone|velmora": alone}) if "≥" in x]
    assert line.startswith("| alone:") and line.endswith(verdict)


def with_descending(sample, alone_velmora, alone_heapq):
    """`sample` and the alone case under descending as well."""
    return dict(
        sample,
        **{
            "descending|alone|velmora": [alone_velmora],
            "descending|alone|heapq+Lock": [alone_heapq],
        },
    )


# Pushes that move nothing make this queue's pairs cheaper than under hold, heapq's hardly.
BOTH = {
    "3.14t": [with_descending(s, 15.0, 1.5) for s in SAMPLES["3.14t"]],
    "3.14": [with_descending(s, 6.0, 1.0) for s in SAMPLES["3.14"]],
}


def test_each_workload_is_compared_within_itself():
    figs = ft_figures(BOTH)
    assert figs["ratio|3.14t|descending|alone|heapq+Lock"]["median"] == 10.0  # 15/1.5
    assert figs["ratio|3.14t-over-3.14|descending|alone|velmora"]["median"] == 2.5  # 15/6
    # The hold figures are the same as without the other workload.
    hold_only = ft_figures(SAMPLES)
    assert {k: v for k, v in figs.items() if "descending" not in k} == hold_only


def test_a_target_has_a_verdict_for_each_workload_that_ran_its_case():
    rows = [x for x in target_lines(ft_figures(BOTH)) if "≥" in x]
    assert [(r.split(" | ")[1], r.rsplit(" | ", 2)[-1]) for r in rows] == [
        ("hold", "met, not by every process |"),
        ("descending", "met |"),
    ]
