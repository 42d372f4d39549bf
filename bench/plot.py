"""The plot of a run set: medians over the processes, bars from the lowest to the highest."""

from __future__ import annotations

import platform
import sys

from report import INTERVAL_TITLES, sizes_of
from workloads import TITLES

# One colour and marker per peer in every panel; a "+Lock" kind takes its peer's.
STYLES = {
    "velmora": ("tab:red", "o", "-"),
    "heapq": ("tab:blue", "s", "--"),
    "heapx": ("tab:green", "v", "--"),
    "iheap": ("tab:purple", "P", "-."),
    "queue.PQ": ("tab:orange", "^", ":"),
    "SortedList": ("tab:brown", "d", "-."),
}
PEER_ORDER = tuple(STYLES)


def style(kind: str) -> tuple[str, str, str]:
    return STYLES.get(kind.removesuffix("+Lock"), ("black", "o", "-"))


def line(ax, xs, figs, keys, kind, label, scale=1.0, linestyle=None):
    fs = [figs.get(k) for k in keys]
    if any(f is None for f in fs):
        return
    ys = [f["median"] * scale for f in fs]
    err = [
        [(f["median"] - f["lo"]) * scale for f in fs],
        [(f["hi"] - f["median"]) * scale for f in fs],
    ]
    colour, marker, dash = style(kind)
    ax.errorbar(
        xs,
        ys,
        yerr=err,
        color=colour,
        marker=marker,
        linestyle=linestyle or dash,
        label=label,
        linewidth=2.5 if kind == "velmora" else 1.2,
        capsize=3,
    )


def plot(path, figs) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot", file=sys.stderr)
        return False
    fig, grid = plt.subplots(3, 3, figsize=(15, 14))
    axes = list(grid.flat)
    for ax, w in zip(axes, ("hold", "ascending", "descending", "constant")):
        sizes = sizes_of(figs, w)
        for peer in PEER_ORDER:
            line(ax, sizes, figs, [f"value|{w}|{n}|{peer}" for n in sizes], peer, peer)
        ax.set_title(f"one thread, {w}\n{TITLES[w]}")
        ax.set_ylabel("ns per push+pop pair (lower is better)")
    ax = axes[4]
    for w, dash in (("fill-random", "-"), ("fill-descending", ":")):
        sizes = sizes_of(figs, w)
        for peer in PEER_ORDER:
            keys = [f"value|{w}|{n}|{peer}" for n in sizes]
            line(ax, sizes, figs, keys, peer, f"{peer}, {w}", linestyle=dash)
    ax.set_title("filling an empty queue\nsolid: random order, dotted: descending order")
    ax.set_ylabel("ns per push (lower is better)")
    for ax in axes[:5]:
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("entries (n)")
        ax.grid(True, which="both", alpha=0.3)
    low = min(ax.get_ylim()[0] for ax in axes[:4])
    high = max(ax.get_ylim()[1] for ax in axes[:4])
    for ax in axes[:4]:
        ax.set_ylim(low, high)
    legend = axes[5]
    legend.axis("off")
    legend.legend(
        *axes[0].get_legend_handles_labels(),
        loc="center",
        fontsize="large",
        title="peers (threaded panels: +Lock\nexcept velmora and queue.PQ)\n"
        "bars: lowest to highest process",
    )

    kinds = ["velmora", "queue.PQ", "heapq+Lock", "heapx+Lock", "iheap+Lock"]
    counts = sorted({int(k.split("|")[3]) for k in figs if k.startswith("value|threads|")})
    for ax, layout in zip(axes[6:8], ("shared", "own")):
        for kind in kinds:
            keys = [f"value|threads|{layout}|{c}|{kind}" for c in counts]
            line(ax, counts, figs, keys, kind, kind, scale=1e-6)
        ax.set_xscale("log", base=2)
        ax.set_xticks(counts, [str(c) for c in counts])
        ax.set_yscale("log")
        title = "one shared queue" if layout == "shared" else "one queue per thread"
        ax.set_title(f"threads: {title}")
        ax.set_xlabel("threads")
        ax.set_ylabel("total M operations/s (higher is better)")
        ax.grid(True, which="both", alpha=0.3)

    ax = axes[8]
    groups = [(label, title) for label, title in INTERVAL_TITLES.items()]
    width = 0.8 / len(kinds)
    for i, kind in enumerate(kinds):
        fs = [figs.get(f"value|busy|{label}|{kind}") for label, _ in groups]
        if any(f is None for f in fs):
            continue
        xs = [g + (i - (len(kinds) - 1) / 2) * width for g in range(len(groups))]
        ys = [f["median"] / 1e6 for f in fs]
        err = [
            [(f["median"] - f["lo"]) / 1e6 for f in fs],
            [(f["hi"] - f["median"]) / 1e6 for f in fs],
        ]
        ax.bar(xs, ys, width, yerr=err, capsize=3, color=style(kind)[0], label=kind)
    ax.set_xticks(range(len(groups)), [t.replace(" (", "\n(") for _, t in groups])
    ax.set_yscale("log")
    ax.set_ylim(top=ax.get_ylim()[1] * 30)  # room for the legend above the bars
    ax.set_title("one thread, beside a pure-Python busy loop")
    ax.set_ylabel("M operations/s (higher is better)")
    ax.grid(True, axis="y", which="both", alpha=0.3)
    ax.legend(fontsize="small", ncol=3, loc="upper center")

    fig.suptitle(f"velmora_native against its peers, CPython {platform.python_version()}")
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(path, dpi=90)
    return True
