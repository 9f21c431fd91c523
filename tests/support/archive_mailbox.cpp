/*
 * Builds MIME mails as text and writes them as files straight into a Dovecot user's Maildir, with
 * no SMTP or IMAP delivery. The file names carry the link between the functions: filling puts each
 * mail's list position into its name, and removing a mail or changing its permissions finds it
 * again by that mark. Later deliveries use a different mark, so they do not disturb the positions.
 * Renumbering works on Dovecot's own files beside the mails and needs the server to have written
 * its UID list first.
 */
#include "support/archive_mailbox.h"

#include "util/codec.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace kvr::test {
namespace {

namespace fs = std::filesystem;

std::string encoded_word(const std::string& text) { return "=?UTF-8?B?" + util::base64_encode(text) + "?="; }

// MIME allows at most 76 characters in an encoded line. 100 characters of base64 become one line
// of 76 and one of 24, each ended by CRLF; empty input gives no line at all.
std::string wrapped_base64(const std::string& bytes) {
  std::string b = util::base64_encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

// The names come from fixed English tables because the mail date format requires them whatever the
// locale. gmtime_r gives UTC, which is what the literal +0000 claims.
std::string rfc5322_date(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// An unset or empty variable gives an empty path, which fill_mailbox takes as a missing server.
fs::path home_of(const std::string& user) {
  const char* run = std::getenv("KVR_TEST_RUN_DIR");
  if (!run || !*run) return {};
  return fs::path(run) / "dovecot" / "home" / user;
}

}  // namespace

std::string build_test_mail(const TestMail& mail, std::chrono::system_clock::time_point when) {
  // The underscore is not in the base64 alphabet, so no line of an encoded part can be mistaken
  // for this boundary.
  const std::string boundary = "=_kvr_archive_boundary";
  std::string m;
  m += "From: " + mail.from + "\r\n";
  m += "To: traveller@example.com\r\n";
  m += "Subject: " + encoded_word(mail.subject) + "\r\n";
  m += "Date: " + rfc5322_date(when) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  m += "--" + boundary + "\r\n";
  m += "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  m += wrapped_base64(mail.html.value_or("<p>" + mail.subject + "</p>"));
  for (std::size_t i = 0; i < mail.attachments.size(); ++i) {
    const auto& [name, bytes] = mail.attachments[i];
    // A raw disposition also drops the name from Content-Type, so the raw parameters are the only
    // source of a file name. A list shorter than the attachments is fine: with two attachments and
    // one entry, the second gets the encoded name in both headers.
    const bool raw = i < mail.dispositions.size() && !mail.dispositions[i].empty();
    m += "--" + boundary + "\r\n";
    m += "Content-Type: " + mail.content_type + (raw ? "" : "; name=\"" + encoded_word(name) + "\"") + "\r\n";
    m += "Content-Transfer-Encoding: base64\r\n";
    m += "Content-Disposition: attachment; " + (raw ? mail.dispositions[i] : "filename=\"" + encoded_word(name) + "\"") +
         "\r\n\r\n";
    m += wrapped_base64(bytes);
  }
  m += "--" + boundary + "--\r\n";
  return m;
}

bool fill_mailbox(const std::string& user, const std::vector<TestMail>& mails,
                  std::chrono::system_clock::time_point when) {
  const fs::path home = home_of(user);
  if (home.empty() || !fs::exists(home)) return false;
  const fs::path box = home / "Maildir";
  std::error_code ec;
  // Takes Dovecot's UID list in this folder away together with the old mails, so nothing of an
  // earlier fill carries over.
  fs::remove_all(box, ec);
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(box / sub);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  for (std::size_t i = 0; i < mails.size(); ++i) {
    // The second mail (i = 1) gets a name like "1700000000.M1P42.kvr:2,S". The M part is the
    // position the other functions search for, and the S flag marks the mail as seen.
    const fs::path file = box / "cur" / fmt::format("{}.M{}P{}.kvr:2,S", seconds, i, ::getpid());
    {
      std::ofstream out(file, std::ios::binary);
      out << build_test_mail(mails[i], when);
    }
    // Dovecot takes a Maildir mail's INTERNALDATE from the file's modification time. The stream is
    // closed by the block above, since a later flush would set the time anew.
    struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ::utimes(file.c_str(), times);
    if (::chown(file.c_str(), 65534, 65534) != 0) return false;
  }
  for (const fs::path& p : {home, box, box / "cur", box / "new", box / "tmp"})
    if (::chown(p.c_str(), 65534, 65534) != 0) return false;
  return true;
}

bool remove_from_mailbox(const std::string& user, std::size_t position) {
  const fs::path cur = home_of(user) / "Maildir" / "cur";
  // The closing P ends the number, so position 1 looks for ".M1P" and does not match ".M11P".
  const std::string mark = fmt::format(".M{}P", position);
  std::error_code ec;
  // With the error code, a missing folder gives an empty walk and the result is false instead of
  // an exception.
  for (const auto& e : fs::directory_iterator(cur, ec))
    if (e.path().filename().string().find(mark) != std::string::npos) return fs::remove(e.path(), ec);
  return false;
}

bool set_mail_readable(const std::string& user, std::size_t position, bool readable) {
  const fs::path cur = home_of(user) / "Maildir" / "cur";
  const std::string mark = fmt::format(".M{}P", position);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cur, ec))
    if (e.path().filename().string().find(mark) != std::string::npos) {
      fs::permissions(e.path(), readable ? fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read
                                         : fs::perms::none,
                      ec);
      return !ec;
    }
  return false;
}

bool deliver_to_mailbox(const std::string& user, const TestMail& mail, std::chrono::system_clock::time_point when) {
  const fs::path box = home_of(user) / "Maildir";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  static int delivered = 0;
  // The D in place of M keeps this mail out of the position search, and the counter keeps names
  // apart when several mails share one second and process. The file goes to "new" without flags,
  // as a fresh delivery does.
  const fs::path file = box / "new" / fmt::format("{}.D{}P{}.kvr", seconds, ++delivered, ::getpid());
  {
    std::ofstream out(file, std::ios::binary);
    out << build_test_mail(mail, when);
    if (!out) return false;
  }
  struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ::utimes(file.c_str(), times);
  return ::chown(file.c_str(), 65534, 65534) == 0;
}

bool renumber_mailbox(const std::string& user) {
  const fs::path box = home_of(user) / "Maildir";
  const fs::path list = box / "dovecot-uidlist";
  std::string header;
  {
    std::ifstream in(list);
    if (!std::getline(in, header)) return false;
  }
  // "3 V<uidvalidity> N<next uid> ...": the version-3 header.
  const auto at = header.find(" V");
  if (!header.starts_with("3 ") || at == std::string::npos) return false;
  // For "3 V1700000000 N5" the match is at index 1, so the digits start at index 3 and strtoul
  // stops at the next space. Zero means no number was read, as it is not a valid UIDVALIDITY.
  const unsigned long validity = std::strtoul(header.c_str() + at + 2, nullptr, 10);
  if (validity == 0) return false;
  std::error_code ec;
  // The old list goes here too, which is why its header had to be read before.
  for (const auto& e : fs::directory_iterator(box, ec))
    if (e.path().filename().string().starts_with("dovecot")) fs::remove(e.path(), ec);
  {
    std::ofstream out(list, std::ios::binary);
    out << fmt::format("3 V{} N1\n", validity + 1);
    if (!out) return false;
  }
  return ::chown(list.c_str(), 65534, 65534) == 0;
}

email::EmailServer archive_account(const DovecotInfo& d, const std::string& user) {
  email::EmailServer s = dovecot_account(d, "imap", true);
  // Derived from the user, so accounts of different users keep distinct ids.
  s.id = "srv-" + user;
  s.name = "归档邮箱-" + user;
  s.username = user;
  s.password = "archive-pw";
  return s;
}

}  // namespace kvr::test
