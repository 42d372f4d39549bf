// Arguments in the module's own words: binding (the interpreter hands over raw arguments, and
// every refusal is a TypeError worded from the callable's CallSignature), and converting a
// priority.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "host/python.hpp"
#include "host/thread_end.hpp"

namespace velmora::surface {

struct CallSignature {
    std::string_view owner;                        // the class name shown in messages
    std::string_view name;                         // the callable's name shown in messages
    std::span<const std::string_view> parameters;  // each by position or by keyword
    std::size_t required;                          // leading parameters that must be given
};

// Binds a vector call: `args` holds `nargs` positional arguments, then one value per name in
// `kwnames` (a tuple, or null). Fills one borrowed slot per parameter, adding no reference.
// Throws a TypeError Failure on refusal.
void bind_fastcall_slow(const CallSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, PyObject** slots);

inline void bind_fastcall(const CallSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, PyObject** slots) {
    // Every parameter given by position: nothing to match, nothing to check.
    if (kwnames == nullptr && static_cast<std::size_t>(nargs) == signature.parameters.size())
        [[likely]] {
        for (std::size_t k = 0; k < signature.parameters.size(); ++k) slots[k] = args[k];
        return;
    }
    bind_fastcall_slow(signature, args, nargs, kwnames, slots);
}

// Binds a call through an argument tuple and a keyword dictionary (or null), keywords in the
// dictionary's own order. As bind_fastcall otherwise.
void bind_tuple_dict(const CallSignature& signature, PyObject* args, PyObject* kwargs,
                     PyObject** slots);

// The conversion of a priority: to a C long where that has 64 bits (Linux, macOS), else to a long
// long (Windows, where a long has 32), so that every value of 64 bits gets the module's own
// OverflowError on every system, and the interpreter's only beyond that.
#if LONG_MAX >= INT64_MAX
#define VELMORA_CONVERT_PRIORITY PyLong_AsLong
using ConvertedPriority = long;
#else
#define VELMORA_CONVERT_PRIORITY PyLong_AsLongLong
using ConvertedPriority = long long;
#endif
static_assert(sizeof(ConvertedPriority) == 8, "a priority converts through 64 bits");

// For convert_priority(): a converted value of -1 or one outside the 32-bit range. Returns when
// -1 is the value itself; otherwise throws OverflowError, or the conversion's failure with a
// TypeError renamed as "argument 'priority': ...".
void refuse_priority_unless_valid(ConvertedPriority converted);

// Returns `value` as a signed 32-bit priority, or throws the conversion's failure. May run
// Python code (__index__), which may use the very queue being pushed to. Inlined into push, the
// refusal kept out of line.
[[gnu::always_inline]] inline std::int32_t convert_priority(PyObject* value) {
    const ConvertedPriority converted = host::run_python(VELMORA_CONVERT_PRIORITY, value);
    if (converted == -1 || converted < INT32_MIN || converted > INT32_MAX) [[unlikely]]
        refuse_priority_unless_valid(converted);
    return static_cast<std::int32_t>(converted);
}

}  // namespace velmora::surface
