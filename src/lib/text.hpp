// Objects and strings rendered as UTF-8 text for the module's own messages. Used only on
// failure paths.
#pragma once

#include <string>

#include "lib/python.hpp"

namespace velmora::lib {

// The UTF-8 form of `text`, a str. Lone surrogates, which UTF-8 cannot hold, show as U+FFFD
// (three of them for each surrogate).
std::string utf8_text(PyObject* text);

// As utf8_text, into `out`; returns false, with the interpreter's exception pending, where
// utf8_text would throw.
bool utf8_text_or_pending(PyObject* text, std::string& out);

// str(object) as UTF-8. If str() raises, the exception goes to sys.unraisablehook and the text
// is "<unprintable {type name} object>".
std::string render_object(PyObject* object);

// The __qualname__ of `type`, or "<failed to extract type name>" when it cannot be had.
std::string type_qualname(PyTypeObject* type);

}  // namespace velmora::lib
