// Process-wide settings of every mail connection: the connect and per-read
// time-outs and the extra trusted CA file for the certificate check. The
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
  std::string extra_ca_file;                          // PEM trusted beside the system's roots; empty: none
};

MailSettings mail_settings();
void set_mail_settings(MailSettings settings);

}  // namespace kvr::email
