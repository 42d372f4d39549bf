"""What the figures were measured on: processor, cores, caches, load, interpreter, packages."""

from __future__ import annotations

import datetime
import importlib.metadata
import os
import platform
import sys
from pathlib import Path


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def caches() -> str:
    """The caches of the first core this process may run on, as the kernel describes them."""
    try:
        core = min(os.sched_getaffinity(0))
    except AttributeError:
        core = 0
    found = []
    for index in sorted(Path(f"/sys/devices/system/cpu/cpu{core}/cache").glob("index*")):
        try:
            level = (index / "level").read_text().strip()
            kind = (index / "type").read_text().strip()
            size = (index / "size").read_text().strip()
            shared = (index / "shared_cpu_list").read_text().strip()
        except OSError:
            continue
        name = {"Data": "d", "Instruction": "i"}.get(kind, "")
        found.append(f"L{level}{name} {size} (cpus {shared})")
    return ", ".join(found) or "unknown"


def load_average() -> str:
    try:
        return " / ".join(f"{v:.2f}" for v in os.getloadavg()) + " (1 / 5 / 15 min)"
    except OSError:
        return "unknown"


def versions() -> str:
    """The installed versions of this module and of the optional peers."""
    found = []
    for name in ("velmora_native", "heapx", "iheap", "sortedcontainers"):
        try:
            found.append(f"{name} {importlib.metadata.version(name)}")
        except importlib.metadata.PackageNotFoundError:
            pass
    return ", ".join(found)


def affinity() -> str:
    try:
        cores = sorted(os.sched_getaffinity(0))
    except AttributeError:
        return "unknown"
    return ",".join(map(str, cores))


def machine() -> dict[str, str]:
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cpu": cpu_model(),
        "cores": f"{os.cpu_count()} logical; this run pinned to {affinity()}",
        "caches": caches(),
        "system": f"{platform.system()} {platform.release()} {platform.machine()}",
        "interpreter": (
            f"{platform.python_implementation()} {platform.python_version()} ({sys.executable})"
        ),
        "switch interval": f"{sys.getswitchinterval() * 1000:g} ms",
        "packages": versions(),
        "load average at the start": load_average(),
    }
