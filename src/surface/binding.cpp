// The general binders and their four messages, and the conversion of a priority. A vector call
// comes here when it gives a keyword or a number of arguments other than the parameters' (the
// all-positional call returns from bind_fastcall at once); every call through an argument tuple
// comes here, among them every PriorityQueue().
#include "surface/binding.hpp"

#include <cstring>
#include <string>

#include "failure/failure.hpp"
#include "failure/text.hpp"

namespace velmora::surface {

using failure::checked;
using failure::checked_status;
using failure::Failure;
using failure::take_call_failure;
using failure::take_failed_lookup;
using failure::take_pending;
using failure::utf8_text_or_pending;
using host::OwnedRef;
using host::run_python;

namespace {

// The UTF-8 form of `text`, a str; throws what the conversion left pending.
std::string utf8_text(PyObject* text) {
    std::string out;
    if (!utf8_text_or_pending(text, out)) throw take_call_failure();
    return out;
}

std::string render_object(PyObject* object);

std::string unprintable_text(PyObject* object) {
    OwnedRef name = OwnedRef::steal(run_python(
        PyObject_GetAttrString, reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
    if (!name) {
        (void)take_failed_lookup();
        return "<unprintable object>";
    }
    if (!PyUnicode_Check(name.get())) return "<unprintable object>";
    return "<unprintable " + render_object(name.get()) + " object>";
}

// str(object) as UTF-8, for a message. If str() raises, the exception goes to
// sys.unraisablehook and the text is "<unprintable {type name} object>", except a MemoryError:
// with no memory for the text there is no message either, and the call raises that MemoryError.
// Every lookup here can run Python code: a NativePanic that it raises is resumed
// (take_failed_lookup()).
std::string render_object(PyObject* object) {
    OwnedRef text = OwnedRef::steal(run_python(PyObject_Str, object));
    if (!text) {
        if (Failure raised = take_failed_lookup()) {
            std::move(raised).set();
            run_python(PyErr_WriteUnraisable, object);
        }
        return unprintable_text(object);
    }
    return utf8_text(text.get());
}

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
        if (parameter.size() != static_cast<std::size_t>(size) ||
            std::memcmp(parameter.data(), text, parameter.size()) != 0) {
            continue;
        }
        if (slots[k] != nullptr) refuse_multiple_values(signature, parameter);
        slots[k] = value;
        return;
    }
    refuse_unexpected_keyword(signature, name);
}

void check_required(const CallSignature& signature, PyObject* const* slots) {
    std::string missing;
    std::size_t count = 0;
    for (std::size_t k = 0; k < signature.required; ++k) {
        if (slots[k] != nullptr) continue;
        missing += (count == 0 ? "'" : " and '") + std::string(signature.parameters[k]) + "'";
        ++count;
    }
    if (count == 0) return;
    refuse(full_name(signature) + " missing " + std::to_string(count) + " required positional " +
           (count == 1 ? "argument: " : "arguments: ") + missing);
}

// Converts a TypeError from the conversion of `parameter`, taken out of the interpreter
// (take_pending()), into the module's own TypeError, which names the parameter and keeps the
// original's cause; any other exception passes as it is. The new exception is made as an
// instance and only set by the entry guard, never set and taken out again here. Kept out of
// line: the refusal is thrown from its caller, and the C++ runtime reads the call-site table of
// each frame that the exception passes: inlined there, this function's calls lengthened that
// table enough to make a refused push cost some 40% more instructions.
[[gnu::noinline]] Failure remap_conversion_failure(Failure&& original, const char* parameter) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(original.value())) != PyExc_TypeError) return original;
    const std::string message =
        std::string("argument '") + parameter + "': " + render_object(original.value());
    OwnedRef text = checked(
        PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    OwnedRef renamed = checked(run_python(PyObject_CallFunctionObjArgs, PyExc_TypeError, text.get(),
                                          static_cast<PyObject*>(nullptr)));
    // What raising it would do: the exception being handled, if any, becomes its context.
    PyObject* handled[3] = {};
    PyErr_GetExcInfo(&handled[0], &handled[1], &handled[2]);
    OwnedRef handled_type = OwnedRef::steal(handled[0]);
    OwnedRef handled_value = OwnedRef::steal(handled[1]);
    OwnedRef handled_traceback = OwnedRef::steal(handled[2]);
    if (handled_value && handled_value.get() != Py_None)
        run_python(PyException_SetContext, renamed.get(), handled_value.release());
    // SetCause takes over the reference that GetCause gave, and marks the context suppressed.
    run_python(PyException_SetCause, renamed.get(), PyException_GetCause(original.value()));
    return Failure::fetched(OwnedRef::share(PyExc_TypeError), std::move(renamed), OwnedRef());
}

}  // namespace

void refuse_priority_unless_valid(ConvertedPriority converted) {
    if (converted == -1) {
        if (Failure raised = take_pending())
            throw remap_conversion_failure(std::move(raised), "priority");
        return;
    }
    throw Failure::described(PyExc_OverflowError,
                             "out of range integral type conversion attempted");
}

void bind_fastcall_slow(const CallSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, PyObject** slots) {
    const std::size_t given = static_cast<std::size_t>(nargs);
    bind_positional(signature, given, args, slots);
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_Size(kwnames);
        for (Py_ssize_t i = 0; i < count; ++i) {
            bind_keyword(signature, PyTuple_GetItem(kwnames, i), args[nargs + i], slots);
        }
    }
    check_required(signature, slots);
}

void bind_tuple_dict(const CallSignature& signature, PyObject* args, PyObject* kwargs,
                     PyObject** slots) {
    const Py_ssize_t given = PyTuple_Size(args);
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
        while (PyDict_Next(kwargs, &position, &name, &value))
            bind_keyword(signature, name, value, slots);
    }
    check_required(signature, slots);
}

}  // namespace velmora::surface
