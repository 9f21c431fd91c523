// The text form of an operating-system error that the page and the log show:
// the system's message, a blank and "(os error N)".
#pragma once

#include <string>
#include <system_error>

namespace kvr::lib {

// "No such file or directory (os error 2)" for ENOENT.
std::string os_error_text(int errno_value);
// The same for an error code of the system category; other categories give
// their own message unchanged.
std::string os_error_text(const std::error_code& ec);

}  // namespace kvr::lib
