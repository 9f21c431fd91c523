/*
 * Keeps one MailSettings value for the process. The first call of either public function builds it
 * from the environment; from then on it is read and replaced as a whole, and later changes of the
 * environment have no effect.
 */
#include "email/mail_settings.h"

#include "util/setting.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kvr::email {
namespace {
// The program's starting values: the defaults, or what KVR_MAIL_CA_FILE,
// KVR_MAIL_CONNECT_TIMEOUT_MS and KVR_MAIL_READ_TIMEOUT_MS say.
MailSettings from_environment() {
  MailSettings s;
  if (const char* ca = std::getenv("KVR_MAIL_CA_FILE")) s.extra_ca_file = ca;
  auto millis = [](const char* name, std::chrono::milliseconds& out) {
    const char* v = std::getenv(name);
    if (v == nullptr) return;
    std::string_view text(v);
    long long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Text that is not entirely a positive number, such as "90s", "0" or "-5", leaves the default
    // in place.
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) out = std::chrono::milliseconds(n);
  };
  millis("KVR_MAIL_CONNECT_TIMEOUT_MS", s.connect_timeout);
  millis("KVR_MAIL_READ_TIMEOUT_MS", s.read_timeout);
  return s;
}

// A function-local static is built once even when threads race for the first call.
util::Setting<MailSettings>& slot() {
  static util::Setting<MailSettings> s(from_environment());
  return s;
}
}  // namespace

MailSettings mail_settings() { return slot().get(); }
void set_mail_settings(MailSettings settings) { slot().set(std::move(settings)); }

}  // namespace kvr::email
