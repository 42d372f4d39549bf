// Rendering objects as message text. Every lookup here can run Python code, so each failure is
// taken with take_pending(): a NativePanic raised by that code is resumed, anything else is
// reported or discarded as the message's rules say.
#include "lib/text.hpp"

#include "lib/pending.hpp"
#include "lib/utf8.hpp"

namespace velmora::lib {
namespace {

constexpr const char* kNoTypeName = "<failed to extract type name>";

std::string unprintable_text(PyObject* object) {
    OwnedRef name = OwnedRef::steal(run_python(
        PyObject_GetAttrString, reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
    if (!name) {
        (void)take_pending();
        return "<unprintable object>";
    }
    if (!PyUnicode_Check(name.get())) return "<unprintable object>";
    return "<unprintable " + render_object(name.get()) + " object>";
}

}  // namespace

std::string utf8_text(PyObject* text) {
    std::string out;
    if (!utf8_text_or_pending(text, out)) throw fetch_after_failed_call();
    return out;
}

std::string render_object(PyObject* object) {
    OwnedRef text = OwnedRef::steal(run_python(PyObject_Str, object));
    if (!text) {
        if (Failure raised = take_pending()) {
            std::move(raised).set();
            run_python(PyErr_WriteUnraisable, object);
        }
        return unprintable_text(object);
    }
    return utf8_text(text.get());
}

std::string type_qualname(PyTypeObject* type) {
    OwnedRef name = OwnedRef::steal(
        run_python(PyObject_GetAttrString, reinterpret_cast<PyObject*>(type), "__qualname__"));
    if (!name) {
        (void)take_pending();
        return kNoTypeName;
    }
    if (!PyUnicode_Check(name.get())) return kNoTypeName;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (data == nullptr) {
        run_python(PyErr_Clear);
        return kNoTypeName;
    }
    return std::string(data, size);
}

}  // namespace velmora::lib
