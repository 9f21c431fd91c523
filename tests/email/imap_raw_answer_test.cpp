// The raw reading of a FETCH answer: where it stops, how literals are
// followed, and which answers are taken apart without libetpan's parser (all
// others go to that parser, so a wrong "plain" verdict is the fault to catch).
#include "email/imap_raw_answer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libetpan/libetpan.h>

#include <string>

namespace kvr::email::detail {
namespace {

// Holds its bytes: the replayed stream only views them.
struct Stream {
  explicit Stream(std::string b) : bytes(std::move(b)), s(replay_stream(bytes)) {}
  ~Stream() {
    if (s) mailstream_close(s);
  }
  std::string bytes;
  mailstream* s;
};

std::string rest_of(mailstream* s) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = mailstream_read(s, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(ImapRawAnswer, ReadsUpToItsOwnTaggedLineAndFollowsLiterals) {
  // The literal holds lines that look like the tagged line and a literal
  // announcement; the next command's answer is already in the stream.
  const std::string body = "7 OK inside\r\n{12}\r\n* 9 FETCH\r\n";
  const std::string answer = "* 3 EXISTS\r\n* 2 FETCH (RFC822 {" + std::to_string(body.size()) + "}\r\n" + body +
                             " FLAGS (\\Seen))\r\n7 OK Fetch completed.\r\n";
  const std::string next = "* 4 FETCH (RFC822 {1}\r\nx)\r\n8 OK done\r\n";
  const std::string wire = answer + next;
  Stream stream(wire);
  std::string raw;
  ASSERT_TRUE(read_raw_answer(stream.s, 7, raw));
  EXPECT_EQ(raw, answer);
  EXPECT_EQ(rest_of(stream.s), next);

  // A tag that is only a prefix of another ("7" against "17 OK") does not end it.
  Stream other("17 OK no\r\n7 NO refused\r\n");
  ASSERT_TRUE(read_raw_answer(other.s, 7, raw));
  EXPECT_EQ(raw, "17 OK no\r\n7 NO refused\r\n");

  // The stream ends inside a literal, or before the tagged line.
  for (const std::string cut : {"* 1 FETCH (RFC822 {100}\r\nshort", "* 1 FETCH (FLAGS ())\r\n"}) {
    Stream s(cut);
    EXPECT_FALSE(read_raw_answer(s.s, 7, raw)) << cut;
  }
}

// The answer of UID FETCH is taken apart only when it carries the UID asked
// for, once; news of another message goes to the library's parser, which
// keeps only the message of that UID.
TEST(ImapRawAnswer, TheUidFetchFormCarriesTheUidAskedFor) {
  const std::string mail = "Subject: x\r\n\r\nbody\r\n";
  const std::string lit = fmt::format("{{{}}}\r\n{}", mail.size(), mail);
  struct Case {
    std::string raw;
    std::optional<std::uint32_t> uid;
    bool plain;
  } cases[] = {
      {"* 2 FETCH (UID 41 RFC822 " + lit + ")\r\n7 OK done\r\n", 41, true},
      {"* 2 FETCH (RFC822 " + lit + " FLAGS (\\Seen) UID 41)\r\n7 OK done\r\n", 41, true},
      {"* 2 FETCH (UID 40 RFC822 " + lit + ")\r\n7 OK done\r\n", 41, false},
      {"* 2 FETCH (RFC822 " + lit + ")\r\n7 OK done\r\n", 41, false},
      {"* 2 FETCH (UID 41 UID 41 RFC822 " + lit + ")\r\n7 OK done\r\n", 41, false},
      {"* 2 FETCH (UID 40 RFC822 " + lit + ")\r\n7 OK done\r\n", std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_rfc822_literal(c.raw, 7, c.uid).has_value(), c.plain) << c.raw;
}

TEST(ImapRawAnswer, OnlyThePlainOneMessageFormIsTakenApart) {
  const std::string mail = "Subject: x\r\n\r\nbody)\r\n7 OK\r\n";
  const std::string lit = fmt::format("{{{}}}\r\n{}", mail.size(), mail);
  struct Case {
    const char* form;  // "@" stands for the literal's announcement and the mail
    bool plain;
  } cases[] = {
      {"* 2 FETCH (RFC822 @)\r\n7 OK Fetch completed (0.001 + 0.000 secs).\r\n", true},
      {"* 2 FETCH (FLAGS (\\Seen) RFC822 @)\r\n7 OK done\r\n", true},
      {"* 2 FETCH (RFC822 @ FLAGS (\\Seen $Junk) UID 41)\r\n7 OK done\r\n", true},
      // Everything else goes to the library's parser.
      {"* 2 FETCH (RFC822 @)\r\n7 NO refused\r\n", false},
      {"* 2 FETCH (RFC822 @)\r\n7 BAD x\r\n", false},
      {"* 3 EXISTS\r\n* 2 FETCH (RFC822 @)\r\n7 OK done\r\n", false},
      {"* 2 FETCH (RFC822 @)\r\n* 3 EXISTS\r\n7 OK done\r\n", false},
      {"* 2 FETCH (RFC822 @ RFC822 @)\r\n7 OK done\r\n", false},
      {"* 2 FETCH (BODY[] @)\r\n7 OK done\r\n", false},
      {"* 2 FETCH (rfc822 @)\r\n7 OK done\r\n", false},
      {"* 2 FETCH (RFC822 {0}\r\n)\r\n7 OK done\r\n", false},
      {"* 2 FETCH (RFC822 \"quoted\")\r\n7 OK done\r\n", false},
      {"* 2 FETCH (RFC822 NIL)\r\n7 OK done\r\n", false},
      {"* 2 FETCH (FLAGS (\\Seen))\r\n7 OK done\r\n", false},
      {"* 2 FETCH (FLAGS (\"x\") RFC822 @)\r\n7 OK done\r\n", false},
      {"* 2 FETCH (RFC822 @)\r\n8 OK done\r\n", false},
      {"* 2 FETCH (RFC822 @)\n7 OK done\n", false},
      {"* 2 FETCH (RFC822 {999}\r\nshort)\r\n7 OK done\r\n", false},
  };
  for (const auto& c : cases) {
    std::string raw;
    for (const char* p = c.form; *p != '\0'; ++p) {
      if (*p == '@')
        raw += lit;
      else
        raw += *p;
    }
    auto span = plain_rfc822_literal(raw, 7);
    EXPECT_EQ(span.has_value(), c.plain) << raw;
    if (span) {
      EXPECT_EQ(raw.substr(span->offset, span->length), mail) << raw;
    }
  }
}

}  // namespace
}  // namespace kvr::email::detail
