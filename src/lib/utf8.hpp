// A str as UTF-8 text for the module's own messages, lone surrogates included. Used only on
// failure paths.
#pragma once

#include <string>

#include "lib/python.hpp"

namespace velmora::lib {

// The UTF-8 form of `text`, a str, into `out`. Lone surrogates, which UTF-8 cannot hold, show as
// U+FFFD (three of them for each surrogate). Returns false, with the interpreter's exception
// pending, when the text cannot be had.
bool utf8_text_or_pending(PyObject* text, std::string& out);

}  // namespace velmora::lib
