// Interpreter strings as UTF-8 text for the module's own messages, lone surrogates included.
// Used only on failure paths.
#pragma once

#include <string>

#include "host/python.hpp"

namespace velmora::failure {

// The UTF-8 form of `text`, a str, into `out`. Lone surrogates, which UTF-8 cannot hold, show as
// U+FFFD (three of them for each surrogate). Runs no Python code: the codecs used are built in.
// Returns false, with the interpreter's exception pending, when the text cannot be had.
bool utf8_text_or_pending(PyObject* text, std::string& out);

// repr(object) as UTF-8; "None" for a null object, and "<unprintable>" when repr() fails, its
// exception discarded. For a message that words another failure: never raises one of its own.
std::string repr_text(PyObject* object);

}  // namespace velmora::failure
