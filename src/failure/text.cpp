// A str as UTF-8, with surrogates replaced, and repr() as a message's text.
#include "failure/text.hpp"

#include "host/owned_ref.hpp"

namespace velmora::failure {

using host::OwnedRef;
using host::run_python;

bool utf8_text_or_pending(PyObject* text, std::string& out) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) {
        out.assign(data, size);
        return true;
    }
    run_python(PyErr_Clear);
    // Encode the surrogates as they are, then decode with each invalid sequence replaced.
    OwnedRef bytes = OwnedRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    char* raw = nullptr;
    if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &raw, &size) < 0) return false;
    OwnedRef decoded = OwnedRef::steal(PyUnicode_DecodeUTF8(raw, size, "replace"));
    const char* data = decoded ? PyUnicode_AsUTF8AndSize(decoded.get(), &size) : nullptr;
    if (data == nullptr) return false;
    out.assign(data, size);
    return true;
}

std::string repr_text(PyObject* object) {
    if (object == nullptr) return "None";
    OwnedRef repr = OwnedRef::steal(run_python(PyObject_Repr, object));
    std::string text;
    if (repr && utf8_text_or_pending(repr.get(), text)) return text;
    run_python(PyErr_Clear);
    return "<unprintable>";
}

}  // namespace velmora::failure
