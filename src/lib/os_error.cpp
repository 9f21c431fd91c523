#include "lib/os_error.h"

#include <cstring>

namespace kvr::lib {

std::string os_error_text(int errno_value) {
  // strerror_r (GNU form) may return a static text instead of filling buf.
  char buf[256];
  const char* msg = ::strerror_r(errno_value, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errno_value) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace kvr::lib
