"""Child of test_subinterpreters.py: a legacy sub-interpreter whose first import of the module
fails after its claim (its end hook cannot be registered: atexit is blocked), so that it gives
the ownership up; its second import claims the module again, while the end-of-interpreter
capsule of the first claim is still in its dictionary. A nested sub-interpreter then tries the
module while the sub-interpreter owns it, and the main interpreter once the sub-interpreter has
ended. Prints one line for each step."""

import _testcapi

NESTED = """
try:
    import velmora_native
    print("nested sub while the sub owns it: imported", flush=True)
except ImportError:
    print("nested sub while the sub owns it: refused", flush=True)
"""

SUB = f"""
import sys, _testcapi
sys.modules["atexit"] = None
try:
    import velmora_native
    print("sub, first import: imported", flush=True)
except ImportError:
    print("sub, first import: failed", flush=True)
del sys.modules["atexit"]
import velmora_native
print("sub, second import: imported", flush=True)
_testcapi.run_in_subinterp({NESTED!r})
"""

assert _testcapi.run_in_subinterp(SUB) == 0
import velmora_native  # noqa: E402 - only once the sub-interpreter has ended

queue = velmora_native.PriorityQueue()
queue.push(0, "main")
print("main afterwards: imported,", queue.pop(), flush=True)
