// Resuming a NativePanic that Python code raised and native code took back.
#pragma once

#include "lib/failure.hpp"

namespace velmora::lib {

// `raised` is a NativePanic taken out of the interpreter: shows where it came from (a banner on
// standard error, then its Python traceback), then throws the InternalFailure it stands for,
// with the same message and no new failure report.
[[noreturn]] void resume_panic(Failure&& raised);

}  // namespace velmora::lib
