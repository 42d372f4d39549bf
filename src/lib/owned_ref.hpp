// OwnedRef owns one reference count; SavedError parks the interpreter's pending exception for a
// scope. Both are used only with the interpreter lock held.
#pragma once

#include <utility>

#include "lib/gil.hpp"

namespace velmora::lib {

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
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        OwnedRef(std::move(other)).swap(*this);
        return *this;
    }
    ~OwnedRef() {
        if (object_ != nullptr && !thread_is_being_ended()) Py_DECREF(object_);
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

// Fetches the pending exception, if any, at construction and restores it at destruction, so
// that work done in between neither sees nor loses it.
class SavedError {
public:
    SavedError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~SavedError() {
        if (!thread_is_being_ended()) PyErr_Restore(type_, value_, traceback_);
    }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

}  // namespace velmora::lib
