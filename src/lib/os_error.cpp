#include "lib/os_error.h"

#include <cerrno>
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

bool is_write_failure(int errno_value) {
  return errno_value == ENOSPC || errno_value == EDQUOT || errno_value == EIO || errno_value == EFBIG;
}

bool names_write_failure(std::string_view text) {
  for (int e : {ENOSPC, EDQUOT, EIO, EFBIG})
    if (text.find(os_error_text(e)) != std::string_view::npos) return true;
  return false;
}

}  // namespace kvr::lib
