/*
 * Connects tests to a Dovecot mail server already running on loopback. Its ports, users and
 * passwords are read from an env file, turned into mail accounts, and its CA and time-outs are
 * installed as mail settings through set_mail_settings. A user's password can also be changed by
 * rewriting a password file under the run directory, with a lock keeping concurrent writers apart.
 */
#include "support/mail_dovecot.h"

#include "email/mail_settings.h"
#include "support/service_env.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <regex>

namespace kvr::test {
namespace {

// Two digits make one byte, so "2241" becomes a quote followed by "A". An odd last digit is
// dropped.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// Text that does not start with a digit, the empty string included, gives 0, which dovecot_info
// reads as "no port".
std::uint16_t port_of(const std::string& s) {
  unsigned v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<DovecotInfo> dovecot_info() {
  auto env = read_service_env("dovecot.env");
  if (!env) return std::nullopt;
  auto& kv = *env;
  DovecotInfo d;
  d.imap_port = port_of(kv["IMAP_PORT"]);
  d.imaps_port = port_of(kv["IMAPS_PORT"]);
  d.pop3_port = port_of(kv["POP3_PORT"]);
  d.pop3s_port = port_of(kv["POP3S_PORT"]);
  d.ca_file = kv["CA_FILE"];
  d.other_ca_file = kv["OTHER_CA_FILE"];
  d.user = kv["USER"];
  d.password = unhex(kv["PASSWORD_HEX"]);
  d.empty_user = kv["EMPTY_USER"];
  d.bench_user = kv["BENCH_USER"];
  d.bench_password = unhex(kv["BENCH_PASSWORD_HEX"]);
  // Only the IMAPS port decides whether the instance counts as running; the other ports may be 0
  // in the result.
  if (d.imaps_port == 0) return std::nullopt;
  return d;
}

email::EmailServer dovecot_account(const DovecotInfo& d, std::string type, bool tls) {
  email::EmailServer s;
  s.id = "dovecot-" + type;
  s.name = "测试邮箱";
  s.server_type = std::move(type);
  s.server_address = "127.0.0.1";
  // Reads s.server_type because `type` has been moved from by now. Any type other than "pop3" gets
  // an IMAP port.
  bool pop = s.server_type == "pop3";
  s.port = pop ? (tls ? d.pop3s_port : d.pop3_port) : (tls ? d.imaps_port : d.imap_port);
  s.username = d.user;
  s.password = d.password;
  s.use_ssl = tls;
  return s;
}

void trust_dovecot(const DovecotInfo& d) {
  email::MailSettings s;
  s.extra_ca_file = d.ca_file;
  s.connect_timeout = std::chrono::milliseconds(5'000);
  s.read_timeout = std::chrono::milliseconds(10'000);
  email::set_mail_settings(s);
}

void trust_dovecot_scaled(const DovecotInfo& d) {
  // Default-constructed, so the divisions start from the built-in values and not from settings an
  // earlier call installed.
  const email::MailSettings real;
  email::MailSettings s;
  s.extra_ca_file = d.ca_file;
  s.connect_timeout = real.connect_timeout / 30;
  s.read_timeout = real.read_timeout / 30;
  s.unanswered_span = real.unanswered_span / 30;
  s.refused_retry_wait = real.refused_retry_wait / 30;
  email::set_mail_settings(s);
}

bool set_dovecot_password(const std::string& user, const std::string& password) {
  const char* run = std::getenv("KVR_TEST_RUN_DIR");
  if (!run || !*run) return false;
  // The lock is taken on a ".lock" file beside this one: the rename below gives this name a new
  // inode, and a lock on the old inode would not hold back a writer that opens the new one.
  const std::filesystem::path file = std::filesystem::path(run) / "dovecot" / "passwd-changing";
  // Tests of one run may change their own users' passwords at once.
  const int lock = ::open((file.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0) return false;
  ::flock(lock, LOCK_EX);
  bool found = false;
  std::string text;
  {
    std::ifstream in(file);
    const std::string head = user + ":{PLAIN}";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(head, 0) == 0) {
        // Keeps everything from the colon after the old password: "u:{PLAIN}old:rest" becomes
        // "u:{PLAIN}new:rest".
        line = head + password + line.substr(line.find(':', head.size()));
        found = true;
      }
      text += line + "\n";
    }
  }
  // In the same directory, since rename cannot move a file across file systems.
  const std::filesystem::path next = file.string() + ".next";
  bool written = found;
  if (written) {
    std::ofstream out(next, std::ios::trunc);
    out << text;
    written = static_cast<bool>(out);
  }
  // Replaced whole: a login checked meanwhile reads the old file or the new.
  written = written && ::chmod(next.c_str(), 0644) == 0 && ::rename(next.c_str(), file.c_str()) == 0;
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return written;
}

std::string without_server_timing(const std::string& text) {
  // Takes the leading blank along: "done (0.001 + 0.000 secs)." becomes "done.".
  static const std::regex timing(R"( \(\d+\.\d+( \+ \d+\.\d+)* secs\))");
  return std::regex_replace(text, timing, "");
}

}  // namespace kvr::test
