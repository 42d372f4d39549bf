"""Running a script in a child interpreter and reading what the module wrote to its standard
error: failure reports, the backtrace note, and the resume banner."""

from __future__ import annotations

import ctypes
import json
import os
import re
import sys
from dataclasses import dataclass
from pathlib import Path

from conftest import run_python

ROOT = Path(__file__).resolve().parent.parent

# Whether the module under test was built with the portable platform layer
# (-DVELMORA_NATIVE_PLATFORM=portable; .ci/steps/35-portable-platform.sh says so with
# VELMORA_TEST_PLATFORM=portable). It knows no thread's name or system id and has no backtrace.
PORTABLE_PLATFORM = os.environ.get("VELMORA_TEST_PLATFORM") == "portable"
PORTABLE_BACKTRACE = "stack backtrace:\n  (no backtrace on this system)\n"
# Whether the C library has no backtrace() (musl): the Linux layer's backtrace, from
# <execinfo.h>, is then one line saying so.
NO_EXECINFO = sys.platform == "linux" and not hasattr(ctypes.CDLL(None), "backtrace")
NO_EXECINFO_BACKTRACE = (
    "stack backtrace:\n  (no backtrace on this system: its C library has no <execinfo.h>)\n"
)

# A failure report's header line, without its line break.
HEADER = re.compile(
    r"thread '(?P<name>[^'\n]*)' \((?P<tid>\d+)\) panicked at "
    r"(?P<file>[^:\n]+):(?P<line>\d+):(?P<column>\d+):"
)
# One failure report, byte for byte: a line break, the header line, the message line.
REPORT = re.compile(r"\n" + HEADER.pattern + r"\n(?P<message>[^\n]*)\n")
_ANONYMOUS = re.sub(r"\(\?P<\w+>", "(?:", REPORT.pattern)
NOTE = re.compile(r"note: [^\n]*\bVELMORA_NATIVE_BACKTRACE=1\b[^\n]*\n")


@dataclass
class Report:
    name: str
    tid: int
    file: str
    line: int
    column: int
    message: str


@dataclass
class Run:
    returncode: int
    facts: dict
    stderr: str


def run_facts(code: str, *, backtrace: str | None = None) -> Run:
    """Runs `code` in a fresh interpreter, with VELMORA_NATIVE_BACKTRACE set to `backtrace`
    (unset for None). The script must succeed; its last stdout line is JSON (its facts)."""
    env = {} if backtrace is None else {"VELMORA_NATIVE_BACKTRACE": backtrace}
    result = run_python(code, env=env)
    lines = result.stdout.strip().splitlines()
    facts = json.loads(lines[-1]) if result.returncode == 0 and lines else {}
    assert result.returncode == 0, result.stderr
    return Run(result.returncode, facts, result.stderr)


def parse_reports(stderr: str) -> list[Report]:
    return [
        Report(m["name"], int(m["tid"]), m["file"], int(m["line"]), int(m["column"]), m["message"])
        for m in REPORT.finditer(stderr)
    ]


def assert_position_in_project(report: Report) -> None:
    """The position is a real line of a source file, named relative to the project root."""
    assert not report.file.startswith("/"), report.file
    source = ROOT / report.file
    assert source.is_file(), report.file
    lines = source.read_text().splitlines()
    assert 1 <= report.line <= len(lines)
    assert 1 <= report.column <= len(lines[report.line - 1]) + 1


def assert_only_reports(stderr: str, count: int) -> list[Report]:
    """Standard error holds exactly `count` reports, the note after the first one only."""
    whole = re.compile(_ANONYMOUS + NOTE.pattern + _ANONYMOUS * (count - 1))
    assert whole.fullmatch(stderr), stderr
    return parse_reports(stderr)
