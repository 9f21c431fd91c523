// Process-wide settings of every mail connection: the connect and per-read
// time-outs, when a silent server is given up and a refused connection tried
// again, and the extra trusted CA file for the certificate check. The
// defaults serve real servers; the environment (KVR_MAIL_CA_FILE,
// KVR_MAIL_CONNECT_TIMEOUT_MS, KVR_MAIL_READ_TIMEOUT_MS) may replace them at
// start, and tests set them directly. Thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace kvr::email {

struct MailSettings {
  std::chrono::milliseconds connect_timeout{30'000};  // TCP connect and TLS handshake
  std::chrono::milliseconds read_timeout{90'000};     // one server reply (also bounds a trickling reply)
  // A server that has answered no try of a session of fetches for this long,
  // over at least three mails in a row, is not asked again in that session:
  // each further mail would cost a whole time-out for nothing.
  std::chrono::milliseconds unanswered_span{60'000};
  // A refused connection (nothing listens: a server restarting) is tried
  // again after this wait, then after twice and four times it (2, 4, 8 s)
  // before the try counts as unanswered.
  std::chrono::milliseconds refused_retry_wait{2'000};
  std::string extra_ca_file;                          // PEM trusted beside the system's roots; empty: none
};

MailSettings mail_settings();
void set_mail_settings(MailSettings settings);

}  // namespace kvr::email
