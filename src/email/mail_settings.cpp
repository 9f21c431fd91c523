#include "email/mail_settings.h"

#include "util/setting.h"

namespace kvr::email {
namespace {
util::Setting<MailSettings>& slot() {
  static util::Setting<MailSettings> s;
  return s;
}
}  // namespace

MailSettings mail_settings() { return slot().get(); }
void set_mail_settings(MailSettings settings) { slot().set(std::move(settings)); }

}  // namespace kvr::email
