// Failure reports: what tells of an internal failure, a failure that no caller can correct, on
// standard error. Written by whichever layer meets the failure, the store included, so they
// need nothing of the interpreter.
#pragma once

#include <source_location>
#include <string_view>

namespace velmora::platform {

// Writes one failure report on standard error: a header naming the thread and the source
// position, the message, in the process's first report a note on how to ask for a backtrace,
// and a native backtrace when VELMORA_NATIVE_BACKTRACE asks for one. Written straight to file
// descriptor 2, never through stdio or sys.stderr, so it appears even while the interpreter
// lock is given up.
void write_failure_report(std::string_view message, const std::source_location& where) noexcept;

}  // namespace velmora::platform
