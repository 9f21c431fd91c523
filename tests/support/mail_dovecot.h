// The loopback Dovecot that tools/services/dovecot.sh starts for a test run:
// its ports, CA and users, read from $KVR_TEST_RUN_DIR/dovecot.env. Tests that
// need it skip when it is not running (a plain ctest without tools/test).
#pragma once

#include "email/email_server.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kvr::test {

struct DovecotInfo {
  std::uint16_t imap_port = 0;   // plain IMAP
  std::uint16_t imaps_port = 0;  // implicit TLS
  std::uint16_t pop3_port = 0;
  std::uint16_t pop3s_port = 0;
  std::string ca_file;
  std::string other_ca_file;  // a CA that signed nothing
  std::string user;
  std::string password;  // holds '"', '\' and non-ASCII
  std::string empty_user;
  std::string bench_user;
  std::string bench_password;
};

// The running instance, or nullopt.
std::optional<DovecotInfo> dovecot_info();

// An account on the instance: type "imap" over TLS at 127.0.0.1 (the
// certificate names 127.0.0.1 and localhost).
email::EmailServer dovecot_account(const DovecotInfo& d, std::string type = "imap", bool tls = true);

// `text` without the command timing Dovecot appends to its answers
// ("(0.001 + 0.000 secs)"), which differs between two otherwise equal ones.
std::string without_server_timing(const std::string& text);

// Sets the mail settings' CA file to the instance's CA and short time-outs.
void trust_dovecot(const DovecotInfo& d);
// The same with the program's own time-outs, span of silence and wait for a
// refused connection, each a thirtieth of it (1 s connect, 3 s read, 2 s
// span, 67 ms): tests of those rules keep their proportions.
void trust_dovecot_scaled(const DovecotInfo& d);

// Changes the password of one of the users dovecot.sh lets tests change
// ("archpwbodies", "archpwkept", "archpwearlier"), as a provider does when
// the user changes it: every login from then on needs the new one. Their
// file is replaced whole, the other lines as they were. False when the file
// or the user is not there.
bool set_dovecot_password(const std::string& user, const std::string& password);

}  // namespace kvr::test

// In a test body: `KVR_NEED_DOVECOT(d);` binds `d` or skips the test.
#define KVR_NEED_DOVECOT(var)                                              \
  auto var##_opt = ::kvr::test::dovecot_info();                            \
  if (!var##_opt) GTEST_SKIP() << "the test Dovecot is not running";       \
  const ::kvr::test::DovecotInfo& var = *var##_opt;                        \
  ::kvr::test::trust_dovecot(var)
