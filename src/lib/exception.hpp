// An exception taken out of the interpreter, normalised, and its one-line account for messages
// that wrap it.
#pragma once

#include <string>
#include <type_traits>

#include "lib/owned_ref.hpp"

namespace velmora::lib {

// The pending exception's parts: a normalised instance with its class and traceback (which may
// be null). All null when nothing was pending.
struct TakenException {
    OwnedRef type, value, traceback;
};

static_assert(!std::is_nothrow_destructible_v<TakenException>);

// Takes the pending exception out of the interpreter, normalised; all null when none is pending.
TakenException fetch_exception();

// As fetch_exception, but SystemError "attempted to fetch exception but none was set" when none
// is pending.
TakenException take_exception();

// "type=..., value=..., traceback=...", each part by its repr(). Never raises.
std::string describe(const TakenException& taken);

}  // namespace velmora::lib
