// OwnedRef owns one reference count, and release_reference() is the one way the module gives a
// reference up. Both are used only with the interpreter lock held. A release may run a
// finaliser, and with it Python code, where the thread may be ended: the reference rules that
// follow from that (no noexcept destructor that releases, no release that may be the last
// inside an unwind, none at all once the thread is being ended) are stated in docs/design.md
// ("References"); the static_asserts here and beside each owning type keep the first one.
#pragma once

#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

#include "host/python.hpp"
#include "host/thread_end.hpp"

namespace velmora::host {

namespace detail {

// The references put off while a C++ exception propagated, released by the entry guard. Far
// more room than the module's frames can give up between a throw and the guard that catches it;
// beyond it, a reference would be kept for good rather than released inside an unwind. Plain
// pointers, not OwnedRef: nothing here may be released when the thread ends.
inline constexpr std::size_t kDeferredLimit = 32;
constinit inline thread_local PyObject* tl_deferred[kDeferredLimit] = {};
constinit inline thread_local std::size_t tl_deferred_count = 0;

}  // namespace detail

inline void release_reference(PyObject* object);

// A release that may be the last, and so run the object's finaliser. Put off while a C++
// exception propagates (a destructor run for it on its way out), so that the finaliser runs
// once the guard has caught that exception. Kept out of line.
[[gnu::noinline]] inline void release_maybe_last(PyObject* object) {
    if (std::uncaught_exceptions() != 0) {
        if (detail::tl_deferred_count < detail::kDeferredLimit)
            detail::tl_deferred[detail::tl_deferred_count++] = object;
        return;
    }
    run_python([object] { Py_DECREF(object); });
}

// Releases the references put off while an exception propagated. Called by the entry guard, with
// the interpreter lock held and no exception being handled. Runs finalisers. One at a time from
// the end: a finaliser may fail inside the module again and put off releases of its own.
inline void release_deferred() {
    while (detail::tl_deferred_count != 0) {
        release_reference(detail::tl_deferred[--detail::tl_deferred_count]);
    }
}

// Whether releasing one reference to `object` certainly leaves it alive, so that the release
// runs no code.
inline bool release_leaves_alive(PyObject* object) noexcept {
#if defined(Py_GIL_DISABLED)
    // Without a GIL the whole count says nothing of the decrement that follows it: another thread
    // may drop its own reference in between, and this thread's decrement then frees the object.
    // What no other thread changes is the count of this thread's references to an object that
    // this thread owns, which Py_DECREF decrements in place (the same two reads it makes): above
    // one, the decrement leaves the object alive whatever other threads do.
    return _Py_IsOwnedByCurrentThread(object) &&
           _Py_atomic_load_uint32_relaxed(&object->ob_ref_local) > 1;
#else
    // With the GIL held no other thread changes the count: above one, it does not reach zero.
    return Py_REFCNT(object) != 1;
#endif
}

// Releases one reference to `object`. Not noexcept: the last release runs the object's
// finaliser, where the thread may be ended.
inline void release_reference(PyObject* object) {
    if (thread_is_being_ended()) [[unlikely]]
        return;
    if (release_leaves_alive(object)) [[likely]] {
        Py_DECREF(object);
        return;
    }
    release_maybe_last(object);
}

class OwnedRef {
public:
    OwnedRef() noexcept = default;
    // Takes over a new reference (which may be null).
    static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
    // Adds a reference of its own to a borrowed, non-null object.
    static OwnedRef share(PyObject* object) noexcept {
        Py_INCREF(object);
        return OwnedRef(object);
    }

    OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    // Releases the reference held before. Not noexcept, as the destructor.
    OwnedRef& operator=(OwnedRef&& other) {
        OwnedRef(std::move(other)).swap(*this);
        return *this;
    }
    ~OwnedRef() noexcept(false) {
        if (object_ != nullptr) release_reference(object_);
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller. Returns a new reference (or null).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    void swap(OwnedRef& other) noexcept { std::swap(object_, other.object_); }

private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

static_assert(!std::is_nothrow_destructible_v<OwnedRef>);
static_assert(!std::is_nothrow_move_assignable_v<OwnedRef>);

}  // namespace velmora::host
