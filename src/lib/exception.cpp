// Taking the pending exception out of the interpreter, and its account as text.
#include "lib/exception.hpp"

#include "lib/utf8.hpp"

namespace velmora::lib {
namespace {

// Used while another failure is being worded: never raises one of its own.
std::string repr_or_placeholder(PyObject* object) {
    if (object == nullptr) return "None";
    OwnedRef repr = OwnedRef::steal(run_python(PyObject_Repr, object));
    std::string text;
    if (repr && utf8_text_or_pending(repr.get(), text)) return text;
    run_python(PyErr_Clear);
    return "<unprintable>";
}

}  // namespace

TakenException fetch_exception() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type != nullptr) run_python(PyErr_NormalizeException, &type, &value, &traceback);
    return {OwnedRef::steal(type), OwnedRef::steal(value), OwnedRef::steal(traceback)};
}

TakenException take_exception() {
    if (!PyErr_Occurred()) {
        run_python(PyErr_SetString, PyExc_SystemError,
                   "attempted to fetch exception but none was set");
    }
    return fetch_exception();
}

std::string describe(const TakenException& taken) {
    return "type=" + repr_or_placeholder(taken.type.get()) +
           ", value=" + repr_or_placeholder(taken.value.get()) +
           ", traceback=" + repr_or_placeholder(taken.traceback.get());
}

}  // namespace velmora::lib
