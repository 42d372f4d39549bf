// Objects rendered as UTF-8 text for the module's own messages. Used only on failure paths.
#pragma once

#include <string>

#include "lib/python.hpp"

namespace velmora::lib {

// The UTF-8 form of `text`, a str, as utf8_text_or_pending() gives it; throws the failure where
// that returns false.
std::string utf8_text(PyObject* text);

// str(object) as UTF-8. If str() raises, the exception goes to sys.unraisablehook and the text
// is "<unprintable {type name} object>".
std::string render_object(PyObject* object);

// The __qualname__ of `type`, or "<failed to extract type name>" when it cannot be had.
std::string type_qualname(PyTypeObject* type);

}  // namespace velmora::lib
