// The faster forms of the mail reads against the loopback Dovecot give what
// the plain forms give: the two header fetches sent together versus one after
// the other, and the full fetches of one session (one login) versus one
// dialogue per mail (with and without the next mail asked for ahead), on
// every fixture mail, a broken one, a missing number and a refused login.
#include "email/imap_search.h"
#include "email/imap_session.h"
#include "email/mime_parts.h"

#include "support/mail_dovecot.h"
#include "util/clock.h"
#include "util/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::email {
namespace {

using detail::ImapSession;
using test::without_server_timing;

std::string shown(const std::expected<ImapSession::InternalDate, std::string>& d) {
  if (!d) return "ERR:" + without_server_timing(d.error());
  return std::to_string(static_cast<int>(d->outcome)) + " " + d->text;
}

std::string shown(const std::expected<std::vector<std::string>, std::string>& h) {
  if (!h) return "ERR:" + without_server_timing(h.error());
  std::string out;
  for (const auto& text : *h) out += "[" + text + "]";
  return out;
}

std::string shown(const std::expected<FetchedMail, std::string>& m) {
  if (!m) return "ERR:" + without_server_timing(m.error());
  const MailHeader& h = m->message;
  std::string out = h.id + "|" + h.subject + "|" + h.sender + "|" + h.recipient + "|" + h.date + "|" +
                    h.body_content.value_or("<none>") + "|" + (h.has_attachment ? "1" : "0");
  for (const auto& a : m->attachments)
    out += "|" + a.filename + ":" + a.content_type + ":" + std::to_string(a.size) + ":" + a.data;
  return out;
}

TEST(FetchFormsDovecot, HeaderFetchesSentTogetherAnswerAsOneAfterTheOther) {
  KVR_NEED_DOVECOT(d);
  auto account = test::dovecot_account(d);
  auto session = ImapSession::open(account, true);
  ASSERT_TRUE(session) << session.error().text;
  ASSERT_TRUE((*session)->login(account.username, account.password));
  ASSERT_TRUE((*session)->select_inbox());
  // Every fixture mail, then numbers the inbox does not hold (refused).
  for (std::uint32_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 4000u, 3u}) {
    auto date = (*session)->fetch_internal_date({n, false});
    auto header = (*session)->fetch_header({n, false});
    auto both = (*session)->fetch_date_and_header({n, false});
    EXPECT_EQ(shown(both.date), shown(date)) << n;
    EXPECT_EQ(shown(both.header), shown(header)) << n;
    if (n <= 10) {
      EXPECT_TRUE(both.header && both.header->size() == 1) << n;
    }
    if (n > 10) {
      EXPECT_FALSE(both.header) << n;
    }
  }
  EXPECT_TRUE((*session)->logout());
}

TEST(FetchFormsDovecot, OneSessionGivesEveryMailWhatItsOwnDialogueGives) {
  KVR_NEED_DOVECOT(d);
  util::Clock::set(util::Clock::now());  // the starting date of a record without one
  auto account = test::dovecot_account(d);
  auto wrong = account;
  wrong.password = "wrong";
  struct Case {
    const EmailServer* server;
    std::vector<std::uint32_t> numbers;
    std::vector<std::uint32_t> planned;  // the numbers announced to the session
  };
  // The broken attachment (9) and the missing number (99) in the middle:
  // the mails after them still come over the kept connection. Announced in
  // full, each next mail is asked for ahead; a caller that leaves its plan
  // (5 instead of 4, an extra 7, an early end) still gets every mail's own.
  const std::vector<std::uint32_t> order = {2, 3, 4, 9, 8, 99, 10, 1, 2};
  for (const auto& c : {Case{&account, order, {}}, Case{&account, order, order},
                        Case{&account, {2, 3, 4, 7, 9, 8}, {2, 3, 5, 9, 8, 99, 10}}, Case{&wrong, {2, 3}, {2, 3}}}) {
    FullFetchSession session(*c.server, c.planned);
    for (std::uint32_t n : c.numbers)
      EXPECT_EQ(shown(session.fetch(n)), shown(fetch_full_emails(*c.server, n))) << c.server->password << " " << n;
    session.close();
  }
  util::Clock::set(std::nullopt);
}

}  // namespace
}  // namespace kvr::email

namespace kvr::email {
namespace {

// The attachment decoder reads base64 bodies in large pieces; the bytes are
// the original ones whatever the line layout, padding or size.
TEST(AttachmentBytes, Base64BodiesOfEveryLayoutDecodeToTheOriginal) {
  std::string binary;
  for (int i = 0; i < 200'000; ++i) binary += static_cast<char>((i * 7919) % 256);
  const std::string code = util::base64_encode(binary);
  auto wrapped = [](const std::string& b64, std::size_t width, const std::string& eol) {
    std::string out;
    for (std::size_t i = 0; i < b64.size(); i += width) out += b64.substr(i, width) + eol;
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string body;
  } cases[] = {
      {"76 columns, CRLF", binary, wrapped(code, 76, "\r\n")},
      {"one long line", binary.substr(0, 600), util::base64_encode(binary.substr(0, 600)) + "\r\n"},
      {"odd widths and blanks", binary, wrapped(code, 61, "\t \r\n")},
      {"one padding byte", "ab", util::base64_encode("ab") + "\r\n"},
      {"two padding bytes", "a", util::base64_encode("a") + "\r\n"},
      {"empty", "", "\r\n"},
  };
  for (const auto& c : cases) {
    const std::string mail =
        "From: a@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
        "--B\r\nContent-Type: text/plain\r\n\r\nhi\r\n--B\r\nContent-Type: application/pdf\r\n"
        "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"a.pdf\"\r\n\r\n" +
        c.body + "--B--\r\n";
    auto parsed = parse_message(mail);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().text;
    ASSERT_EQ(parsed->attachments.size(), 1u) << c.name;
    EXPECT_TRUE(parsed->attachments[0].data == c.bytes) << c.name << ": " << parsed->attachments[0].data.size();
  }
}

}  // namespace
}  // namespace kvr::email

namespace kvr::email {
namespace {

// Every base64 body is accepted or refused as before, and an accepted one
// decodes to the same bytes: the text of the refusal, the odd paddings the
// standard form does not cover ("a===", "===="), blanks inside a group,
// padding followed by blanks, and a group broken by a stray character.
TEST(AttachmentBytes, Base64RefusalsAndOddFormsAreKept) {
  struct Case {
    const char* body;
    const char* outcome;  // the decoded bytes in hex, or the error text
  } cases[] = {
      {"QUJD\r\n", "414243"},
      {"QU JD\r\n", "414243"},
      {"QUI=\r\n", "4142"},
      {"QQ==  \r\n", "41"},
      {"QQ=\r\n=\r\n", "41"},
      {"QUJDRA==\r\n", "41424344"},
      {"Q===\r\n", ""},
      {"====\r\n", ""},
      {"QUJD====\r\n", "414243"},
      {"QUJ\r\n", "获取附件内容失败: base64 内容长度无效"},
      {"QUJDR\r\n", "获取附件内容失败: base64 内容长度无效"},
      {"QQ==QQ==\r\n", "获取附件内容失败: base64 内容无效"},
      {"QU=J\r\n", "获取附件内容失败: base64 内容无效"},
      {"QUJD!\r\n", "获取附件内容失败: base64 内容无效"},
      {"QUJD\r\n-\r\n", "获取附件内容失败: base64 内容无效"},
      {"QUJD\x80\r\n", "获取附件内容失败: base64 内容无效"},
  };
  for (const auto& c : cases) {
    const std::string mail =
        "From: a@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
        "--B\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\n" +
        std::string(c.body) + "--B--\r\n";
    auto parsed = parse_message(mail);
    std::string got;
    if (!parsed) {
      got = parsed.error().text;
    } else {
      static const char* kHex = "0123456789abcdef";
      for (unsigned char b : parsed->attachments.at(0).data) {
        got += kHex[b >> 4];
        got += kHex[b & 15];
      }
    }
    EXPECT_EQ(got, c.outcome) << c.body;
  }
}

}  // namespace
}  // namespace kvr::email
