"""Internal failures seen from Python: a poisoned store raises NativePanic from push and pop,
releases what the failed call held, and writes one failure report per failure to standard
error. The store is poisoned by setting its poisoned flag through the instance layout."""

import json
from pathlib import Path

import pytest

import velmora_native
from conftest import CHILDREN, run_python
from failure_output import (
    NO_EXECINFO,
    NO_EXECINFO_BACKTRACE,
    NOTE,
    PORTABLE_BACKTRACE,
    PORTABLE_PLATFORM,
    REPORT,
    ROOT,
    assert_only_reports,
    assert_position_in_project,
    run_facts,
)

POISON = """
import ctypes, json, sys, threading
import velmora_native
from conftest import layout

def poison(queue):
    layout(queue).poisoned = 1
"""


def test_poisoned_store_fails_every_call_and_still_releases_its_items():
    run = run_facts(
        POISON
        + """
released = []
class Item:
    def __init__(self, tag): self.tag = tag
    def __del__(self): released.append(self.tag)

q = velmora_native.PriorityQueue()
for priority, tag in [(5, "a"), (1, "b"), (9, "c"), (5, "d")]:
    q.push(priority, Item(tag))
poison(q)

extra = Item("extra")
before = sys.getrefcount(extra)
queue_before = sys.getrefcount(q)
outcomes = []
for call in (lambda: q.push(0, extra), q.pop, lambda: q.push(-3, extra), q.pop):
    try:
        call()
        outcomes.append(None)
    except Exception as error:
        outcomes.append(["Exception", repr(error)])
    except BaseException as error:
        outcomes.append([type(error).__module__, type(error).__qualname__, list(error.args)])
after = sys.getrefcount(extra)
del call  # a bound q.pop
# The receiver's reference and its borrow counter (the word after the store) are back.
queue_after = sys.getrefcount(q)
borrows = layout(q).borrow_count

# Other queues are not affected.
other = velmora_native.PriorityQueue()
other.push(1, "fine")
fine = other.pop()

del q
print(json.dumps(dict(outcomes=outcomes, before=before, after=after, released=released,
                      fine=fine, tid=threading.get_native_id(), borrows=borrows,
                      receiver=queue_after - queue_before)))
"""
    )
    facts = run.facts
    assert len(facts["outcomes"]) == 4
    for module, qualname, args in facts["outcomes"]:
        assert (module, qualname) == ("native_runtime", "NativePanic")
        assert len(args) == 1 and "poisoned" in args[0]
    message = facts["outcomes"][0][2][0]
    assert facts["after"] == facts["before"], "the failed push kept a reference to its item"
    assert facts["fine"] == "fine"
    assert (facts["receiver"], facts["borrows"]) == (0, 0)
    # Destroy ignores the flag: every queued item is released, highest priority first.
    assert facts["released"] == ["c", "a", "d", "b"]

    reports = assert_only_reports(run.stderr, 4)
    for report in reports:
        assert report.message == message
        # The portable layer's id is its own, the same for every report of one thread.
        assert report.tid == (reports[0].tid if PORTABLE_PLATFORM else facts["tid"])
        assert_position_in_project(report)
    # push and pop refuse at their own call sites.
    assert (reports[0].file, reports[0].line) == (reports[2].file, reports[2].line)
    assert (reports[1].file, reports[1].line) == (reports[3].file, reports[3].line)
    assert reports[0].line != reports[1].line


@pytest.mark.parametrize(
    "set_name, shown",
    [("b'panel-7'", "panel-7"), ("b''", "<unnamed>")],
    ids=["named", "unnamed"],
)
def test_report_names_the_failing_thread(set_name, shown):
    run = run_facts(
        POISON
        + f"""
libc = ctypes.CDLL(None)
libc.pthread_self.restype = ctypes.c_void_p
result = {{}}
def worker():
    assert libc.pthread_setname_np(ctypes.c_void_p(libc.pthread_self()), {set_name}) == 0
    q = velmora_native.PriorityQueue()
    poison(q)
    try:
        q.pop()
    except BaseException as error:
        result["error"] = type(error).__name__
    result["tid"] = threading.get_native_id()
thread = threading.Thread(target=worker)
thread.start()
thread.join()
print(json.dumps(result))
"""
    )
    assert run.facts["error"] == "NativePanic"
    (report,) = assert_only_reports(run.stderr, 1)
    if PORTABLE_PLATFORM:  # it cannot read a thread's name or system id
        assert report.name == "<unnamed>"
        return
    assert report.name == shown
    assert report.tid == run.facts["tid"]


@pytest.mark.parametrize("setting, traced", [(None, False), ("0", False), ("1", True)])
def test_backtrace_follows_each_report_only_when_asked_for(setting, traced):
    run = run_facts(
        POISON
        + """
q = velmora_native.PriorityQueue()
poison(q)
for _ in range(2):
    try:
        q.pop()
    except BaseException:
        pass
print(json.dumps({}))
""",
        backtrace=setting,
    )
    reports = list(REPORT.finditer(run.stderr))
    assert len(reports) == 2
    assert len(NOTE.findall(run.stderr)) == 1
    if not traced:
        assert_only_reports(run.stderr, 2)
        return
    # Report, note, backtrace; then report, backtrace: the frames name the module's library.
    first_tail = run.stderr[reports[0].end() : reports[1].start()]
    second_tail = run.stderr[reports[1].end() :]
    assert NOTE.match(first_tail)
    for tail in (first_tail[NOTE.match(first_tail).end() :], second_tail):
        if PORTABLE_PLATFORM:
            assert tail == PORTABLE_BACKTRACE
            continue
        if NO_EXECINFO:
            assert tail == NO_EXECINFO_BACKTRACE
            continue
        assert tail.startswith("stack backtrace:\n")
        frames = tail.splitlines()[1:]
        assert len(frames) >= 3
        assert any("velmora_native" in frame for frame in frames)


def test_binary_names_sources_relative_to_the_project_root():
    binary = Path(velmora_native.__file__).read_bytes()
    assert b"\0src/store/entry_store.hpp\0" in binary
    assert str(ROOT).encode() not in binary


# A poisoned push or pop attempted with the interpreter's allocations refused one at a time, the
# NativePanic's one-item argument tuple among them (tests/children/panic_allocations.py): a
# NativePanic that cannot be made for lack of memory raises MemoryError in its place, never
# ends the process, and leaves every count as it was.
@pytest.mark.parametrize("call", ["push", "pop"])
def test_a_native_panic_without_memory_for_its_parts_raises_memory_error(call):
    done = run_python(CHILDREN / "panic_allocations.py", call)
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stderr[-3000:]}"
    outcomes = json.loads(done.stdout)
    assert set(outcomes) == {"MemoryError()", "as unrefused"}, outcomes
    assert outcomes[-30:] == ["as unrefused"] * 30, "the sweep never got past the refusal"
