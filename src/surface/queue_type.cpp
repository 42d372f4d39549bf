// The PriorityQueue type: its PyType_Spec, method table, and the functions the interpreter calls
// on it: __new__, push, pop and deallocation. Each runs its body inside the entry guard.
#include "surface/queue_type.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "failure/failure.hpp"
#include "failure/guard.hpp"
#include "host/gil.hpp"
#include "platform/failure_report.hpp"
#include "store/deferred_destroy.hpp"
#include "surface/binding.hpp"
#include "surface/call_borrow.hpp"
#include "surface/queue_object.hpp"

namespace velmora::surface {

using failure::checked;
using failure::Failure;
using failure::guard_dealloc;
using failure::guard_object;
using failure::take_call_failure;
using failure::take_failed_lookup;
using host::OwnedRef;
using host::PythonHost;
using host::release_reference;
using host::run_python;

namespace {

// The object header is 16 bytes with a GIL. A free-threaded one is 32: it adds the owning
// thread, flags, a per-object mutex, GC bits and a second, shared reference count.
static_assert(sizeof(void*) != 8 || sizeof(PriorityQueueObject) == (host::kFreeThreaded ? 80 : 64),
              "instance layout: header, store, borrow counter");
static_assert(offsetof(PriorityQueueObject, store) == sizeof(PyObject));

constexpr std::array<std::string_view, 2> kPushParameters{"priority", "item"};
constexpr CallSignature kPushSignature{"PriorityQueue", "push", kPushParameters, 2};
constexpr CallSignature kNewSignature{"PriorityQueue", "__new__", {}, 0};

// The queue types this module made, the only receivers it accepts: the current one, made by the
// owner's module body, and those of sub-interpreters that have ended, which finalisers may still
// use while such an interpreter finalises. Each is compared by address and never read through.
// A retired type keeps the reference the record took: it belongs to an interpreter that is gone
// or going, where nothing may release it later, and so its address is never given to another
// object while a record names it. The records are atomic, since the receiver check reads them
// on every call, without the GIL on a free-threaded build.
std::atomic<PyObject*> g_queue_type{nullptr};
constexpr std::size_t kRetiredRecords = 8;
std::array<std::atomic<PyObject*>, kRetiredRecords> g_retired_types{};
std::atomic<std::size_t> g_retired_count{0};  // records written; the oldest are overwritten
// Whether a queue of the current type has been made: such a type is retired, never released,
// since deallocation frees a queue only while its type is recorded.
std::atomic<bool> g_current_type_has_queues{false};

PriorityQueueObject* as_queue(PyObject* object) noexcept {
    return reinterpret_cast<PriorityQueueObject*>(object);
}

bool is_current_queue_type(PyTypeObject* type) noexcept {
    return reinterpret_cast<PyObject*>(type) == g_queue_type.load(std::memory_order_acquire);
}

constexpr const char* kNoTypeName = "<failed to extract type name>";

// The __qualname__ of `type`, for the receiver check's message, or "<failed to extract type
// name>" when it cannot be had (a MemoryError is raised instead: take_failed_lookup()).
std::string type_qualname(PyTypeObject* type) {
    OwnedRef name = OwnedRef::steal(
        run_python(PyObject_GetAttrString, reinterpret_cast<PyObject*>(type), "__qualname__"));
    if (!name) {
        (void)take_failed_lookup();
        return kNoTypeName;
    }
    if (!PyUnicode_Check(name.get())) return kNoTypeName;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (data == nullptr) {
        (void)take_failed_lookup();
        return kNoTypeName;
    }
    return std::string(data, size);
}

// Off the hot path: a type of an ended sub-interpreter.
[[gnu::noinline]] bool is_retired_queue_type(PyTypeObject* type) noexcept {
    for (const std::atomic<PyObject*>& record : g_retired_types) {
        if (record.load(std::memory_order_acquire) == reinterpret_cast<PyObject*>(type))
            return true;
    }
    return false;
}

bool is_queue_type(PyTypeObject* type) noexcept {
    return is_current_queue_type(type) || is_retired_queue_type(type);
}

[[gnu::noinline, noreturn]] void refuse_receiver(PyObject* receiver) {
    throw Failure::described(
        PyExc_TypeError,
        "'" + type_qualname(Py_TYPE(receiver)) + "' object cannot be converted to 'PriorityQueue'");
}

// Returns the receiver as a queue, or throws TypeError naming its type. Any other type, even one
// that shares this module's slots, may have another layout: its instances are never read.
inline PriorityQueueObject* check_receiver(PyObject* receiver) {
    if (is_current_queue_type(Py_TYPE(receiver))) [[likely]]
        return as_queue(receiver);
    if (is_retired_queue_type(Py_TYPE(receiver))) return as_queue(receiver);
    refuse_receiver(receiver);
}

// Returns a new instance of `type` holding an empty store.
OwnedRef create_instance(PyTypeObject* type) {
    auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (allocate == nullptr) allocate = PyType_GenericAlloc;
    OwnedRef instance = checked(allocate(type, 0));
    if (!g_current_type_has_queues.load(std::memory_order_relaxed) && is_current_queue_type(type))
        [[unlikely]]
        g_current_type_has_queues.store(true, std::memory_order_relaxed);
    PriorityQueueObject* queue = as_queue(instance.get());
    new (&queue->store) store::EntryStore();
    new (&queue->borrow_count) std::atomic<std::uint64_t>(0);
    return instance;
}

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard_object([&] {
        bind_tuple_dict(kNewSignature, args, kwargs, nullptr);
        // A type that merely shares this slot may have too small a record for a store.
        if (!is_queue_type(type)) [[unlikely]] {
            throw Failure::described(PyExc_TypeError,
                                     "cannot create '" + type_qualname(type) + "' instances");
        }
        return create_instance(type);
    });
}

// push(priority, item): takes a reference to `item` for the store once the priority converts.
PyObject* queue_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_object([&] {
        PyObject* slots[2] = {nullptr, nullptr};  // borrowed
        bind_fastcall(kPushSignature, args, nargs, kwnames, slots);
        PriorityQueueObject* queue = check_receiver(self);
        CallBorrow borrow(queue, self);
        const std::int32_t priority = convert_priority(slots[0]);
        Py_INCREF(slots[1]);
        queue->store.push<PythonHost>(priority, slots[1]);
        return OwnedRef::share(Py_None);
    });
}

// pop(): hands the store's reference on the item to the caller, or returns None.
PyObject* queue_pop(PyObject* self, PyObject* /* always null */) {
    return guard_object([&] {
        PriorityQueueObject* queue = check_receiver(self);
        CallBorrow borrow(queue, self);
        if (void* item = queue->store.pop<PythonHost>())
            return OwnedRef::steal(static_cast<PyObject*>(item));
        return OwnedRef::share(Py_None);
    });
}

// A queue whose destruction is deferred is listed through its borrow counter: the counter is 0
// once the last reference has gone, no call can reach the instance to read it again, and
// release_instance() never reads it.
struct DeferralLink {
    static PriorityQueueObject* next(PriorityQueueObject& queue) noexcept {
        return reinterpret_cast<PriorityQueueObject*>(
            static_cast<std::uintptr_t>(queue.borrow_count.load(std::memory_order_relaxed)));
    }
    static void set_next(PriorityQueueObject& queue, PriorityQueueObject* next) noexcept {
        queue.borrow_count.store(reinterpret_cast<std::uintptr_t>(next), std::memory_order_relaxed);
    }
};
using QueueDestroy = store::DeferredDestroy<PriorityQueueObject, DeferralLink>;

// Frees a queue that nobody references: drops its items, highest priority first, frees the
// record and releases the instance's reference to the type. Called with the GIL held.
void release_instance(PriorityQueueObject* queue) {
    PyObject* self = reinterpret_cast<PyObject*>(queue);
    PyTypeObject* type = Py_TYPE(self);
    queue->store.destroy<PythonHost>();
    auto free_instance = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_instance(self);
    // The allocator took a reference to the (heap) type for the instance.
    release_reference(reinterpret_cast<PyObject*>(type));
}

constexpr const char* kForeignDealloc =
    "the PriorityQueue deallocation slot was reached with an instance of another type: it is "
    "freed as its type says, and no queue's store is destroyed";

// Deallocation of an instance whose type this module did not make: native code gave another
// type this slot. Its record may be a bare object header, so nothing past the header is read.
// It is reported, then freed as its type says, its reference to a heap type released. Freeing
// it rather than ending the process: nothing of the module's is touched or corrupt, and the
// memory is the foreign type's to free, so the program can go on.
[[gnu::cold, gnu::noinline]] void free_foreign_instance(PyObject* self) {
    platform::write_failure_report(kForeignDealloc, std::source_location::current());
    guard_dealloc([&] {
        PyTypeObject* type = Py_TYPE(self);
        auto free_instance = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        free_instance(self);
        if ((PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) != 0)
            release_reference(reinterpret_cast<PyObject*>(type));
    });
}

constexpr const char* kDeallocInsideCall =
    "a PriorityQueue's last reference went while a push or pop on it was running on the same "
    "thread, whose caller held none: the queue is left allocated, with its items";

// Free-threaded, a call holds no reference of its own to its instance (surface/call_borrow.hpp):
// the caller's keeps it alive. A caller that broke that, a native one calling the method's
// function with a pointer it does not own, lets the last reference go inside the call. The
// instance is then left as it is, reported and never freed, so that the running call never meets
// freed memory; on the GIL build the call's own reference keeps it alive instead.
[[gnu::cold, gnu::noinline]] void keep_instance_in_use() {
    platform::write_failure_report(kDeallocInsideCall, std::source_location::current());
}

// Queues nested in queues are freed with a bounded native stack: past a few tens of levels the
// release waits on this thread's deferral list for the outermost deallocation.
void queue_dealloc(PyObject* self) {
    if (!is_queue_type(Py_TYPE(self))) [[unlikely]]
        return free_foreign_instance(self);
    if constexpr (host::kFreeThreaded) {
        if (ThreadCallBorrow::inside(as_queue(self))) [[unlikely]]
            return keep_instance_in_use();
    }
    guard_dealloc([&] { QueueDestroy::run(as_queue(self), release_instance); });
}

// Static storage: interpreters before 3.11 keep pointing at the PyType_Spec's name, and the
// method table must outlive the type.
PyMethodDef kQueueMethods[] = {
    {"push", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(queue_push)),
     METH_FASTCALL | METH_KEYWORDS, "push($self, priority, item)\n--\n\n"},
    {"pop", queue_pop, METH_NOARGS, "pop($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

char kQueueDoc[] = "PriorityQueue()\n--\n\n";

PyType_Slot kQueueSlots[] = {
    {Py_tp_doc, kQueueDoc},
    {Py_tp_new, reinterpret_cast<void*>(queue_new)},
    {Py_tp_methods, kQueueMethods},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(queue_dealloc)},
    {0, nullptr},
};

PyType_Spec kQueueSpec = {
    "builtins.PriorityQueue",
    static_cast<int>(sizeof(PriorityQueueObject)),
    0,
    0,  // no subclassing, no cycle collection, not immutable
    kQueueSlots,
};

PyTypeObject* create_queue_type() {
    PyObject* created = run_python(PyType_FromSpec, &kQueueSpec);
    if (created == nullptr) {
        Failure cause = take_call_failure().normalized();
        Failure failure =
            Failure::described(PyExc_RuntimeError,
                               "An error occurred while initializing class PriorityQueue")
                .normalized();
        run_python(PyException_SetCause, failure.value(), OwnedRef::share(cause.value()).release());
        throw failure;
    }
    PyObject* expected = nullptr;
    if (!g_queue_type.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
        release_reference(created);
        return reinterpret_cast<PyTypeObject*>(expected);
    }
    return reinterpret_cast<PyTypeObject*>(created);
}

}  // namespace

PyTypeObject* queue_type() {
    if (PyObject* existing = g_queue_type.load(std::memory_order_acquire)) [[likely]] {
        return reinterpret_cast<PyTypeObject*>(existing);
    }
    return create_queue_type();
}

void release_queue_type() {
    if (g_current_type_has_queues.load(std::memory_order_relaxed)) return retire_queue_type();
    if (PyObject* type = g_queue_type.exchange(nullptr, std::memory_order_acq_rel))
        release_reference(type);
}

void retire_queue_type() noexcept {
    PyObject* type = g_queue_type.load(std::memory_order_acquire);
    if (type == nullptr) return;
    // Recorded as retired before it stops being current: a call on another thread (there is no
    // GIL to keep one out on a free-threaded build) finds it in one record or the other.
    const std::size_t slot = g_retired_count.fetch_add(1, std::memory_order_relaxed);
    g_retired_types[slot % kRetiredRecords].store(type, std::memory_order_release);
    g_queue_type.compare_exchange_strong(type, nullptr, std::memory_order_acq_rel);
    g_current_type_has_queues.store(false, std::memory_order_relaxed);
}

}  // namespace velmora::surface
