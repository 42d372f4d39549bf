"""The NativePanic class: where it sits in the exception hierarchy, how Python code finds it,
and that the process only ever has one."""

import sys

import pytest

import velmora_native
from failure_output import run_facts


def panic_classes():
    return [c for c in BaseException.__subclasses__() if c.__name__ == "NativePanic"]


@pytest.fixture
def panic_class():
    (cls,) = panic_classes()
    return cls


def test_class_identity(panic_class):
    assert panic_class.__mro__ == (panic_class, BaseException, object)
    assert panic_class.__module__ == "native_runtime"
    assert panic_class.__name__ == panic_class.__qualname__ == "NativePanic"
    doc = panic_class.__doc__
    assert doc.startswith("\n") and doc.endswith("\n") and "BaseException" in doc
    # Met only through raised instances or introspection.
    assert "NativePanic" not in vars(velmora_native)
    assert "native_runtime" not in sys.modules


def test_a_handler_for_exception_lets_it_pass(panic_class):
    seen = []
    with pytest.raises(BaseException) as caught:
        try:
            raise panic_class("stop")
        except Exception:  # noqa: BLE001 - the handler that must not catch it
            seen.append("Exception handler ran")
    assert seen == []
    assert type(caught.value) is panic_class and caught.value.args == ("stop",)


def test_one_class_after_reimport_and_many_failures():
    run = run_facts("""
import json, sys
import velmora_native
from conftest import layout

def panic_classes():
    return [c for c in BaseException.__subclasses__() if c.__name__ == "NativePanic"]

first = panic_classes()
raised = set()
for round in range(3):
    del sys.modules["velmora_native"]
    import velmora_native
    q = velmora_native.PriorityQueue()
    layout(q).poisoned = 1
    for _ in range(50):
        try:
            q.pop()
        except BaseException as error:
            raised.add(type(error))
P = first[0]
class Priority:
    def __index__(self): raise P("again")
try:
    velmora_native.PriorityQueue().push(Priority(), None)
except BaseException as error:
    raised.add(type(error))
after = panic_classes()
print(json.dumps(dict(first=len(first), after=len(after), same=after == first,
                      raised_is_it=raised == {P}, module=P.__module__)))
""")
    assert run.facts == dict(
        first=1, after=1, same=True, raised_is_it=True, module="native_runtime"
    )
    assert run.stderr.count("panicked at") == 150
