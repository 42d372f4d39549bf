// OwnedRef owns one reference count; SavedError parks the interpreter's pending exception for a
// scope; release_reference() is the one way the module gives a reference up. All of them are
// used only with the interpreter lock held.
//
// The rule that keeps a thread ended at interpreter exit from taking the process down (see
// thread_end.hpp): a release may run a finaliser, and with it Python code, where the thread can
// be ended by a forced unwind. So
// - no destructor of a type that releases references is noexcept, and neither is any function
//   between such a release and the entry guard: the unwind must pass them all (the
//   static_asserts below and beside each owning type keep it so);
// - no release that may run Python code happens inside a destructor run for a C++ exception on
//   its way out, since a forced unwind that starts there ends the process: such a release is
//   put off until the entry guard has caught that exception (release_last_reference);
// - once the thread is being ended, releases are skipped.
#pragma once

#include <type_traits>
#include <utility>

#include "lib/python.hpp"
#include "lib/thread_end.hpp"

namespace velmora::lib {

// Releases the last reference to `object`, or puts that off while a C++ exception propagates.
// Out of line: the rare case of release_reference().
void release_last_reference(PyObject* object);

// Releases the references put off while an exception propagated. Called by the entry guard, with
// the interpreter lock held and no exception being handled. Runs finalisers.
void release_deferred();

// Releases one reference to `object`. Not noexcept: the last release runs the object's
// finaliser, where the thread may be ended.
inline void release_reference(PyObject* object) {
    if (thread_is_being_ended()) [[unlikely]]
        return;
    if (Py_REFCNT(object) != 1) [[likely]] {
        Py_DECREF(object);  // does not reach zero, so it runs no code
        return;
    }
    release_last_reference(object);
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

// Fetches the pending exception, if any, at construction and restores it at destruction, so
// that work done in between neither sees nor loses it.
class SavedError {
public:
    SavedError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    // Restoring releases whatever is pending by then, which may run a finaliser.
    ~SavedError() noexcept(false) {
        if (!thread_is_being_ended()) run_python(PyErr_Restore, type_, value_, traceback_);
    }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

static_assert(!std::is_nothrow_destructible_v<SavedError>);

}  // namespace velmora::lib
