// The text form of an operating-system error that the page and the log show:
// the system's message, a blank and "(os error N)".
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace kvr::lib {

// "No such file or directory (os error 2)" for ENOENT.
std::string os_error_text(int errno_value);
// The same for an error code of the system category; other categories give
// their own message unchanged.
std::string os_error_text(const std::error_code& ec);

// Whether the error is one of a local write that may pass once the machine
// recovers: a full disk or quota, an I/O error. The text form: whether a
// text holds such an error as os_error_text writes it.
bool is_write_failure(int errno_value);
bool names_write_failure(std::string_view text);

}  // namespace kvr::lib
