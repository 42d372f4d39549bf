// Drives the entry guard and the failure functions directly, inside an embedded interpreter,
// for the paths that no Python input reaches: the deallocation form, a failed call that set no
// exception, text and tuples and the NativePanic class that the interpreter cannot make, and
// the process end when setting a failure fails for another reason than memory.
//
// The module's own objects are linked into this program. The interpreter calls whose failure
// is injected are routed through the linker's --wrap: the module's objects call the
// __wrap_ functions below, which refuse only what a case armed and pass everything else on to
// the real function. Nothing of this reaches the module that users run.
//
// Usage: failure_paths CASE [VARIANT]. A case checks what it can in-process and prints
// "passed" on success; what reaches standard error is checked by the caller.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "failure/failure.hpp"
#include "failure/guard.hpp"

extern "C" PyObject* PyInit_velmora_native();

namespace {

using velmora::failure::checked;
using velmora::failure::checked_status;
using velmora::failure::Failure;
using velmora::failure::guard_dealloc;
using velmora::failure::guard_object;
using velmora::failure::InternalFailure;
using velmora::host::OwnedRef;

// What the next interpreter calls refuse.
struct Refusals {
    std::string text;             // a str with exactly this text cannot be made (MemoryError)
    bool list = false;            // PyList_New fails (MemoryError)
    bool append = false;          // PyList_Append fails (MemoryError)
    bool tuple = false;           // PyTuple_New fails without setting an exception
    int classes = 0;              // this many class creations fail; -1: all of them
    bool class_error_set = true;  // ... with RuntimeError, or without an exception
} g_refuse;

PyObject* refuse_with_memory_error(const std::string& what) {
    PyErr_SetString(PyExc_MemoryError, ("injected failure to make " + what).c_str());
    return nullptr;
}

}  // namespace

extern "C" {
PyObject* __real_PyUnicode_FromStringAndSize(const char*, Py_ssize_t);
PyObject* __real_PyUnicode_FromString(const char*);
PyObject* __real_PyList_New(Py_ssize_t);
int __real_PyList_Append(PyObject*, PyObject*);
PyObject* __real_PyTuple_New(Py_ssize_t);
PyObject* __real_PyErr_NewExceptionWithDoc(const char*, const char*, PyObject*, PyObject*);

PyObject* __wrap_PyUnicode_FromStringAndSize(const char* text, Py_ssize_t size) {
    if (text != nullptr && !g_refuse.text.empty() &&
        std::string_view(text, size) == g_refuse.text) {
        return refuse_with_memory_error("the str '" + g_refuse.text + "'");
    }
    return __real_PyUnicode_FromStringAndSize(text, size);
}

PyObject* __wrap_PyUnicode_FromString(const char* text) {
    if (!g_refuse.text.empty() && g_refuse.text == text) {
        return refuse_with_memory_error("the str '" + g_refuse.text + "'");
    }
    return __real_PyUnicode_FromString(text);
}

PyObject* __wrap_PyList_New(Py_ssize_t size) {
    if (g_refuse.list) return refuse_with_memory_error("a list");
    return __real_PyList_New(size);
}

int __wrap_PyList_Append(PyObject* list, PyObject* item) {
    if (g_refuse.append) {
        refuse_with_memory_error("room in a list");
        return -1;
    }
    return __real_PyList_Append(list, item);
}

PyObject* __wrap_PyTuple_New(Py_ssize_t size) {
    if (g_refuse.tuple) return nullptr;
    return __real_PyTuple_New(size);
}

PyObject* __wrap_PyErr_NewExceptionWithDoc(const char* name, const char* doc, PyObject* base,
                                           PyObject* dict) {
    if (g_refuse.classes != 0) {
        if (g_refuse.classes > 0) --g_refuse.classes;
        if (g_refuse.class_error_set)
            PyErr_SetString(PyExc_RuntimeError, "injected failure to make a class");
        return nullptr;
    }
    return __real_PyErr_NewExceptionWithDoc(name, doc, base, dict);
}
}  // extern "C"

namespace {

int g_failures = 0;

#define EXPECT(condition)                                                      \
    do {                                                                       \
        if (!(condition)) {                                                    \
            std::printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #condition); \
            ++g_failures;                                                      \
        }                                                                      \
    } while (0)

#define EXPECT_EQ(actual, expected)                                                               \
    do {                                                                                          \
        const std::string actual_ = (actual);                                                     \
        const std::string expected_ = (expected);                                                 \
        if (actual_ != expected_) {                                                               \
            std::printf("FAILED %s:%d: %s\n  got:      %s\n  expected: %s\n", __FILE__, __LINE__, \
                        #actual, actual_.c_str(), expected_.c_str());                             \
            ++g_failures;                                                                         \
        }                                                                                         \
    } while (0)

constexpr const char* kHelpers = R"(
import sys

def describe(error):
    return f"{type(error).__module__}.{type(error).__qualname__}{error.args!r}"

unraisable = []
def record_unraisable(report):
    unraisable.append((describe(report.exc_value), report.object))
sys.unraisablehook = record_unraisable

def panic_classes():
    return [c for c in BaseException.__subclasses__() if c.__name__ == "NativePanic"]
)";

PyObject* main_dict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

void run(const char* code) {
    OwnedRef compiled = OwnedRef::steal(Py_CompileString(code, "<failure_paths>", Py_file_input));
    OwnedRef result =
        compiled ? OwnedRef::steal(PyEval_EvalCode(compiled.get(), main_dict(), main_dict()))
                 : OwnedRef();
    if (!result) {
        PyErr_Print();
        std::printf("FAILED to run: %s\n", code);
        ++g_failures;
    }
}

// The value of a Python expression, as text (str() of it).
std::string eval(const char* expression) {
    OwnedRef compiled =
        OwnedRef::steal(Py_CompileString(expression, "<failure_paths>", Py_eval_input));
    OwnedRef value =
        compiled ? OwnedRef::steal(PyEval_EvalCode(compiled.get(), main_dict(), main_dict()))
                 : OwnedRef();
    OwnedRef text = value ? OwnedRef::steal(PyObject_Str(value.get())) : OwnedRef();
    Py_ssize_t size = 0;
    const char* data = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (data == nullptr) {
        PyErr_Print();
        return std::string("<could not evaluate ") + expression + ">";
    }
    return std::string(data, size);
}

// Takes the pending exception and describes it as module.qualname(args), or "<none>".
std::string take_pending_description() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return "<none>";
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* describe = PyDict_GetItemString(main_dict(), "describe");  // borrowed
    OwnedRef text = OwnedRef::steal(PyObject_CallFunctionObjArgs(describe, value, nullptr));
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    Py_ssize_t size = 0;
    const char* data = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    return data ? std::string(data, size) : "<undescribable>";
}

Py_ssize_t refcount(PyObject* object) { return Py_REFCNT(object); }

// --- the cases --------------------------------------------------------------------------------

// A call that reports failure: its exception passes on as it is; with none set, SystemError.
void case_failed_call(const std::string&) {
    const std::string none_set =
        "builtins.SystemError('attempted to fetch exception but none was set',)";
    EXPECT(guard_object([] { return checked(nullptr); }) == nullptr);
    EXPECT_EQ(take_pending_description(), none_set);
    EXPECT(guard_object([] {
               checked_status(-1);
               return OwnedRef::share(Py_None);
           }) == nullptr);
    EXPECT_EQ(take_pending_description(), none_set);

    OwnedRef raised =
        OwnedRef::steal(PyObject_CallFunction(PyExc_KeyError, "s", "from the interpreter"));
    EXPECT(guard_object([&] {
               PyErr_SetObject(PyExc_KeyError, raised.get());
               return checked(nullptr);
           }) == nullptr);
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    EXPECT(value == raised.get());  // the very instance, not a copy
    PyErr_Restore(type, value, traceback);
    PyErr_Clear();

    // Success: the result, and nothing pending.
    EXPECT(guard_object([] { return OwnedRef::share(Py_None); }) == Py_None);
    Py_DECREF(Py_None);
    EXPECT(PyErr_Occurred() == nullptr);
}

// The module's own memory running out is MemoryError, with everything the body held released.
void case_memory(const std::string&) {
    OwnedRef probe = OwnedRef::steal(PyList_New(0));
    const Py_ssize_t before = refcount(probe.get());
    EXPECT(guard_object([&] {
               OwnedRef held = OwnedRef::share(probe.get());
               throw std::bad_alloc();
               return held;
           }) == nullptr);
    EXPECT_EQ(take_pending_description(), "builtins.MemoryError()");
    EXPECT(refcount(probe.get()) == before);
}

// An internal failure without a message, and failures the module does not word itself.
void case_odd_failures(const std::string&) {
    EXPECT(guard_object([]() -> OwnedRef { throw InternalFailure(""); }) == nullptr);
    EXPECT_EQ(take_pending_description(), "native_runtime.NativePanic('native code failed',)");
    // A described failure whose type is not an exception class.
    EXPECT(guard_object([]() -> OwnedRef {
               throw Failure::described(reinterpret_cast<PyObject*>(&PyLong_Type), "not raisable");
           }) == nullptr);
    EXPECT_EQ(take_pending_description(),
              "builtins.TypeError('exceptions must derive from BaseException',)");
}

// A C++ exception of a type the module never throws. The guard has a handler for it only where
// a catch-all handler is safe: under libc++ a thread's forced unwind reaches `catch (...)` as a
// foreign exception whose rethrow ends the process, so there the guard has none, and such an
// exception would end the process.
void case_unknown_exception(const std::string&) {
#if VELMORA_CATCH_ALL_IS_SAFE
    EXPECT(guard_object([]() -> OwnedRef { throw 42; }) == nullptr);
    EXPECT_EQ(take_pending_description(),
              "native_runtime.NativePanic('native code failed with an unexpected C++ exception',)");
#else
    std::printf(
        "skipped: this C++ runtime's entry guard has no catch-all handler, so an exception of a "
        "type the module never throws ends the process\n");
#endif
}

// The deallocation form reports through sys.unraisablehook and keeps what was pending.
void case_dealloc(const std::string&) {
    const std::map<std::string, std::function<void()>> bodies = {
        {"internal", [] { throw InternalFailure("dealloc body failed"); }},
        {"described", [] { throw Failure::described(PyExc_TypeError, "dealloc refused"); }},
        {"memory", [] { throw std::bad_alloc(); }},
        {"success", [] {}},
    };
    const std::map<std::string, std::string> reported = {
        {"internal", "[(\"native_runtime.NativePanic('dealloc body failed',)\", None)]"},
        {"described", "[(\"builtins.TypeError('dealloc refused',)\", None)]"},
        {"memory", "[('builtins.MemoryError()', None)]"},
        {"success", "[]"},
    };
    for (const auto& [name, body] : bodies) {
        for (const bool pending_before : {true, false}) {
            std::printf("dealloc body: %s, exception pending before: %d\n", name.c_str(),
                        pending_before);
            run("unraisable.clear()");
            if (pending_before) PyErr_SetString(PyExc_KeyError, "pending before");
            guard_dealloc(body);
            EXPECT_EQ(take_pending_description(),
                      pending_before ? "builtins.KeyError('pending before',)" : "<none>");
            EXPECT_EQ(eval("unraisable"), reported.at(name));
        }
    }
}

// The NativePanic class cannot be made once: that need fails with the reason, and the next
// need (setting that very failure) makes the class.
void case_class_not_made(const std::string& variant) {
    g_refuse.classes = 1;
    g_refuse.class_error_set = variant != "silent";
    EXPECT(guard_object([] {
               PyErr_SetString(PyExc_KeyError, "dropped");
               return checked(nullptr);
           }) == nullptr);
    const std::string reason = variant != "silent"
                                   ? "type=<class 'RuntimeError'>, value=RuntimeError('injected "
                                     "failure to make a class'), traceback=None"
                                   : "type=<class 'SystemError'>, value=SystemError('attempted to "
                                     "fetch exception but none was set'), "
                                     "traceback=None";
    EXPECT_EQ(take_pending_description(),
              "native_runtime.NativePanic(\"Failed to initialize new exception type.: " + reason +
                  "\",)");
    EXPECT_EQ(eval("len(panic_classes())"), "1");
}

// The module body cannot make what it needs, or cannot append to __all__; a later import works.
void case_module_body(const std::string& variant) {
    if (variant == "name") g_refuse.text = "PriorityQueue";
    if (variant == "list") g_refuse.list = true;
    if (variant == "append") g_refuse.append = true;
    EXPECT(PyImport_ImportModule("velmora_native") == nullptr);
    const std::string failure = take_pending_description();
    if (variant == "append") {
        EXPECT_EQ(
            failure,
            "native_runtime.NativePanic(\"could not append __name__ to __all__: type=<class "
            "'MemoryError'>, "
            "value=MemoryError('injected failure to make room in a list'), traceback=None\",)");
    } else {
        EXPECT_EQ(failure, "native_runtime.NativePanic('Python API call failed',)");
    }
    g_refuse = Refusals{};
    run("import velmora_native");
    EXPECT_EQ(eval("velmora_native.__all__"), "['PriorityQueue']");
    EXPECT_EQ(eval("velmora_native.PriorityQueue().pop()"), "None");
}

// The text of a failure's message cannot be made for lack of memory: the call raises
// MemoryError instead, and the next failure is worded again.
void case_message_memory(const std::string& variant) {
    const bool panic = variant == "panic";
    g_refuse.text = "refused by the body";
    EXPECT(guard_object([&]() -> OwnedRef {
               if (panic) throw InternalFailure("refused by the body");
               throw Failure::described(PyExc_TypeError, "refused by the body");
           }) == nullptr);
    EXPECT_EQ(take_pending_description(), "builtins.MemoryError()");
    g_refuse = Refusals{};
    EXPECT(guard_object([]() -> OwnedRef {
               throw Failure::described(PyExc_TypeError, "refused by the body");
           }) == nullptr);
    EXPECT_EQ(take_pending_description(), "builtins.TypeError('refused by the body',)");
}

// A release made during an unwind runs no finaliser, even while another thread drops its own
// reference to the same object at that moment. On a free-threaded interpreter the count read
// before a release cannot tell that the release will not be the last: the other thread's drop
// can land between the read and the decrement. Each round, this thread holds an object's one
// reference of its own in a guarded body that throws, and the other thread, which holds the
// second reference, drops it after a delay that follows the race: longer when its drop came
// first (this thread freed the object), shorter when it came last. So the drops gather where
// the unwind releases. Rounds go on until each thread has freed `least` objects, or for at most
// a minute. A GIL build cannot race so: it has nothing to check.
struct Finalised {
    std::atomic<bool> in_unwind{false};
    std::atomic<std::thread::id> on{};
};

void note_finalised(PyObject* capsule) {
    auto* finalised = static_cast<Finalised*>(PyCapsule_GetContext(capsule));
    finalised->in_unwind.store(std::uncaught_exceptions() != 0);
    finalised->on.store(std::this_thread::get_id());
}

// Spins until `done()`, giving the processor up now and then: on a machine with fewer free cores
// than threads, the thread waited for may need this one's.
template <class Done>
void spin_until(Done done) {
    for (unsigned spins = 1; !done(); ++spins) {
        if (spins % 1024 == 0) std::this_thread::yield();
    }
}

void case_release_race(const std::string& least_text) {
    if (!velmora::host::kFreeThreaded) {
        std::printf("a GIL build: no other thread runs during a release\n");
        return;
    }
    const long least = std::stol(least_text);
    // The other thread spins while attached, which a collection's stop-the-world pause would
    // wait for forever.
    PyGC_Disable();
    constexpr long kDone = -1;
    std::atomic<long> phase{0};  // 2r+1: round r's object is made; 2r+2: the other holds it
    PyObject* shared = nullptr;
    std::atomic<long> delay{0};  // the other thread's wait before it drops, in spins
    std::thread other([&] {
        const PyGILState_STATE attached = PyGILState_Ensure();
        std::minstd_rand jitter(1);
        for (long round = 0;; ++round) {
            spin_until([&] {
                const long now = phase.load(std::memory_order_acquire);
                return now == 2 * round + 1 || now == kDone;
            });
            if (phase.load(std::memory_order_acquire) == kDone) break;
            PyObject* object = shared;
            Py_INCREF(object);  // a reference of this thread's: the object's shared count
            phase.store(2 * round + 2, std::memory_order_release);
            const long planned = delay.load(std::memory_order_relaxed);
            const long wait = planned + static_cast<long>(jitter() % (planned / 8 + 64));
            for (long k = 0; k < wait; ++k) asm volatile("" ::: "memory");
            Py_DECREF(object);
        }
        PyGILState_Release(attached);
    });
    long rounds = 0;
    long freed_here = 0;
    long in_unwind = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (; std::min(freed_here, rounds - freed_here) < least; ++rounds) {
        if (std::chrono::steady_clock::now() > deadline) break;
        Finalised finalised;
        PyObject* object = PyCapsule_New(&finalised, "release-race", note_finalised);
        PyCapsule_SetContext(object, &finalised);
        shared = object;
        phase.store(2 * rounds + 1, std::memory_order_release);
        spin_until([&] { return phase.load(std::memory_order_acquire) == 2 * rounds + 2; });
        EXPECT(guard_object([&]() -> OwnedRef {
                   OwnedRef held = OwnedRef::steal(object);
                   throw Failure::described(PyExc_RuntimeError, "released in the unwind");
               }) == nullptr);
        PyErr_Clear();
        spin_until([&] { return finalised.on.load() != std::thread::id(); });
        in_unwind += finalised.in_unwind.load();
        const bool here = finalised.on.load() == std::this_thread::get_id();
        freed_here += here;
        // Freed here: the other thread dropped first, so it waits longer next round.
        const long planned = delay.load(std::memory_order_relaxed);
        const long step = planned / 8 + 1;
        delay.store(here ? planned + step : std::max(0L, planned - step));
    }
    phase.store(kDone, std::memory_order_release);
    Py_BEGIN_ALLOW_THREADS;
    other.join();
    Py_END_ALLOW_THREADS;
    PyGC_Enable();
    std::printf("%ld rounds: %ld freed on this thread, %ld of them inside the unwind\n", rounds,
                freed_here, in_unwind);
    EXPECT(in_unwind == 0);
    // Each thread freed some: the drops did meet the unwind's release.
    EXPECT(std::min(freed_here, rounds - freed_here) >= least);
}

// Setting a failure raises an internal failure: the process ends. Does not return.
void case_abort(const std::string& variant) {
    if (variant == "tuple") {
        // The argument tuple of NativePanic cannot be made, and the interpreter says nothing.
        guard_object([]() -> OwnedRef {
            g_refuse.tuple = true;
            throw InternalFailure("first failure");
        });
    } else if (variant == "class") {
        // The NativePanic class cannot be made at all.
        g_refuse.classes = -1;
        guard_object([]() -> OwnedRef { throw InternalFailure("first failure"); });
    }
    std::printf("FAILED: the process is still running\n");
    ++g_failures;
}

}  // namespace

int main(int argc, char** argv) {
    const std::map<std::string, void (*)(const std::string&)> cases = {
        {"failed-call", case_failed_call},
        {"memory", case_memory},
        {"odd-failures", case_odd_failures},
        {"unknown-exception", case_unknown_exception},
        {"dealloc", case_dealloc},
        {"class-not-made", case_class_not_made},
        {"module-body", case_module_body},
        {"message-memory", case_message_memory},
        {"abort", case_abort},
        {"release-race", case_release_race},
    };
    if (argc < 2 || cases.count(argv[1]) == 0) {
        std::fprintf(stderr, "usage: %s CASE [VARIANT]; cases:", argv[0]);
        for (const auto& [name, _] : cases) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    PyImport_AppendInittab("velmora_native", PyInit_velmora_native);
    Py_Initialize();
    run(kHelpers);
    cases.at(argv[1])(argc > 2 ? argv[2] : "");
    if (PyErr_Occurred()) {
        std::printf("FAILED: an exception is left pending\n");
        ++g_failures;
    }
    if (g_failures == 0) std::printf("passed\n");
    return g_failures == 0 ? 0 : 1;
}
