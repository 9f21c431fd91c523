#include "lib/os_error.h"

#include <algorithm>
#include <array>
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

namespace {
// The errors of a local write that may pass once the machine recovers.
constexpr std::array kWriteFailures{ENOSPC, EDQUOT, EIO, EFBIG};
}  // namespace

bool is_write_failure(int errno_value) {
  return std::ranges::find(kWriteFailures, errno_value) != kWriteFailures.end();
}

bool names_write_failure(std::string_view text) {
  for (int e : kWriteFailures)
    if (text.find(os_error_text(e)) != std::string_view::npos) return true;
  return false;
}

}  // namespace kvr::lib
