// Failure reports on standard error, for the store and the extension surface alike. No Python
// headers: the store writes a report while the interpreter lock is given up.
#pragma once

#include <source_location>
#include <string_view>

namespace velmora::report {

// Writes one failure report (and, for the first report of the process, the backtrace note).
void write_failure_report(std::string_view message, const std::source_location& where) noexcept;

// Writes `text` to standard error as it is, bypassing every buffer.
void write_stderr(std::string_view text) noexcept;

}  // namespace velmora::report
