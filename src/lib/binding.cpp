// The general binder and its four messages. Only refused or keyword calls come here; the
// all-positional call returns from bind_fastcall at once.
#include "lib/binding.hpp"

#include <cstring>
#include <string>

#include "lib/failure.hpp"
#include "lib/pending.hpp"
#include "lib/text.hpp"

namespace velmora::lib {
namespace {

// Sorts a call's positional and keyword arguments into slots, one per parameter in signature
// order, and throws a TypeError failure for a call that does not fit. Both entry points, one for
// the fastcall layout and one for a tuple and dict, place positional arguments first, then
// keywords, and look for missing ones last. A null slot means not given, so the slots must be null
// on entry, and each later step relies on what the earlier ones stored. The slots hold borrowed
// pointers: no reference is added, so the caller's arguments must outlive their use.
std::string full_name(const CallSignature& signature) {
    return std::string(signature.owner) + "." + std::string(signature.name) + "()";
}

[[noreturn]] void refuse(std::string message) {
    throw Failure::described(PyExc_TypeError, std::move(message));
}

[[noreturn]] void refuse_too_many(const CallSignature& signature, std::size_t given) {
    refuse(full_name(signature) + " takes " + std::to_string(signature.parameters.size()) +
           " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
           " given");
}

[[noreturn]] void refuse_unexpected_keyword(const CallSignature& signature, PyObject* name) {
    // Rendering runs the name's __str__; keep the name alive even if that code drops its owner.
    OwnedRef held = OwnedRef::share(name);
    refuse(full_name(signature) + " got an unexpected keyword argument '" + render_object(name) +
           "'");
}

[[noreturn]] void refuse_multiple_values(const CallSignature& signature,
                                         std::string_view parameter) {
    refuse(full_name(signature) + " got multiple values for argument '" + std::string(parameter) +
           "'");
}

void bind_positional(const CallSignature& signature, std::size_t given, PyObject* const* args,
                     PyObject** slots) {
    // Clamped because slots has one entry per parameter: with 2 parameters and 3 arguments, two
    // are stored and then the call is refused.
    const std::size_t count = std::min(given, signature.parameters.size());
    for (std::size_t k = 0; k < count; ++k) slots[k] = args[k];
    if (given > signature.parameters.size()) refuse_too_many(signature, given);
}

// Matches a keyword name by length and bytes, without hashing or interning.
void bind_keyword(const CallSignature& signature, PyObject* name, PyObject* value,
                  PyObject** slots) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) {
        run_python(PyErr_Clear);  // not a str, or not encodable: no parameter can have that name
        refuse_unexpected_keyword(signature, name);
    }
    for (std::size_t k = 0; k < signature.parameters.size(); ++k) {
        const std::string_view parameter = signature.parameters[k];
        // Lengths are compared first, so memcmp stays within both strings and a name such as item
        // does not match items.
        if (parameter.size() != static_cast<std::size_t>(size) ||
            std::memcmp(parameter.data(), text, parameter.size()) != 0) {
            continue;
        }
        // Filled already, by position or by an earlier keyword: for parameters (item, priority),
        // the call (x, item=y) finds x in slot 0.
        if (slots[k] != nullptr) refuse_multiple_values(signature, parameter);
        slots[k] = value;
        return;
    }
    refuse_unexpected_keyword(signature, name);
}

void check_required(const CallSignature& signature, PyObject* const* slots) {
    std::string missing;
    std::size_t count = 0;
    // Parameters from index required on are optional and may stay null.
    for (std::size_t k = 0; k < signature.required; ++k) {
        if (slots[k] != nullptr) continue;
        missing += (count == 0 ? "'" : " and '") + std::string(signature.parameters[k]) + "'";
        ++count;
    }
    if (count == 0) return;
    refuse(full_name(signature) + " missing " + std::to_string(count) + " required positional " +
           (count == 1 ? "argument: " : "arguments: ") + missing);
}

}  // namespace

void bind_fastcall_slow(const CallSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, PyObject** slots) {
    const std::size_t given = static_cast<std::size_t>(nargs);
    bind_positional(signature, given, args, slots);
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_Size(kwnames);
        for (Py_ssize_t i = 0; i < count; ++i) {
            // Keyword values follow the positional ones in args: with nargs 2, the first name's
            // value is args[2].
            bind_keyword(signature, PyTuple_GetItem(kwnames, i), args[nargs + i], slots);
        }
    }
    check_required(signature, slots);
}

void bind_tuple_dict(const CallSignature& signature, PyObject* args, PyObject* kwargs,
                     PyObject** slots) {
    const Py_ssize_t given = PyTuple_Size(args);
    // Must precede the unsigned casts below, which would turn -1 into a huge count.
    checked_status(given < 0 ? -1 : 0);
    for (std::size_t k = 0; k < std::min<std::size_t>(given, signature.parameters.size()); ++k) {
        slots[k] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(k));
    }
    if (static_cast<std::size_t>(given) > signature.parameters.size())
        refuse_too_many(signature, given);
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        // PyDict_Next needs a dict that does not change size meanwhile. A keyword that binds runs
        // no Python code, and one that is refused throws out of the loop.
        while (PyDict_Next(kwargs, &position, &name, &value))
            bind_keyword(signature, name, value, slots);
    }
    check_required(signature, slots);
}

}  // namespace velmora::lib
