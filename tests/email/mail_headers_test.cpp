// Subjects as mailers really write them, read by both header paths (the
// batch header fetch and the whole mail), in the "C" locale the server mode
// and CI run in.
#include "email/mime_parts.h"

#include "email/encoded_words.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace kvr::email {
namespace {

class CLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::setlocale(LC_ALL, nullptr);
    saved_ = old ? old : "C";
    std::setlocale(LC_ALL, "C");
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(CLocale, SubjectsOfEveryEncodedWordFormDecodeWhole) {
  const std::string k12306 = "【铁路12306】电子发票（铁路电子客票）开具通知";
  struct Case {
    const char* what;
    std::string raw;  // the Subject field as it arrives, folds included
    std::string subject;
  };
  const Case kCases[] = {
      {"padded base64 words of one charset, folded (Python's email.header)",
       "Subject: =?utf-8?b?44CQ6ZOB6LevMTIzMDbjgJHnlLXlrZDlj5HnpajvvIjpk4Hot6/nlLXlrZDlrqI=?=\r\n"
       " =?utf-8?b?56Wo77yJ5byA5YW36YCa55+l?=",
       k12306},
      {"value starting on a continuation line",
       "Subject:\r\n =?utf-8?b?44CQ6ZOB6LevMTIzMDbjgJHnlLXlrZDlj5HnpajvvIjpk4Hot6/nlLXlrZDlrqI=?=\r\n"
       "\t=?utf-8?b?56Wo77yJ5byA5YW36YCa55+l?=",
       k12306},
      {"one GBK word", "Subject: =?gbk?b?ob7M+sK3MTIzMDahv7Xn19O3osaxo6jM+sK3tefX07/NxrGjqb+qvt/NqNaq?=", k12306},
      {"unpadded words", "Subject: =?UTF-8?B?6YWS5bqX?= =?UTF-8?B?5Y+R56Wo?=", "酒店发票"},
      {"padding left out where it was due", "Subject: =?utf-8?B?6ZM?= =?utf-8?B?gei3rw?=", "铁路"},
      {"UTF-8 character split across padded words", "Subject: =?utf-8?B?6ZM=?= =?utf-8?B?gei3rw==?=", "铁路"},
      {"GBK character split across words, charset case differs", "Subject: =?gbk?B?zA==?=\r\n =?GBK?b?+sK3?=",
       "铁路"},
      {"Q words with an underscore blank", "Subject: =?UTF-8?Q?=E6=BB=B4=E6=BB=B4?= =?utf-8?q?=E5=87=BA=E8=A1=8C_Q?=",
       "滴滴出行 Q"},
      {"character split across Q words", "Subject: =?utf-8?q?=E6=BB?= =?utf-8?q?=B4?=", "滴"},
      {"mixed charsets", "Subject: =?gb2312?B?t6LGsQ==?=  =?utf-8?B?6YWS5bqX?=", "发票酒店"},
      {"GB18030", "Subject: =?gb18030?B?08q8/g==?=", "邮件"},
      {"GBK-only character labelled GB2312", "Subject: =?gb2312?B?hrQ=?=", "喆"},
      {"text around words keeps its blanks",
       "Subject: Re: =?utf-8?B?6YWS5bqX?= 发票 =?utf-8?B?5Y+R56Wo?= end", "Re: 酒店 发票 发票 end"},
      {"word glued to text", "Subject: 【=?utf-8?B?6YWS5bqX?=】", "【酒店】"},
      {"folded plain text", "Subject: 电子发票\r\n 开具通知", "电子发票 开具通知"},
      {"raw 8-bit GBK", "Subject: \xCC\xFA\xC2\xB7", "铁路"},
      {"malformed words stay text", "Subject: =?utf-8?B?*?= =?utf-8?X?abc?= =?utf-8?B?6YWS", "=?utf-8?B?*?= "
       "=?utf-8?X?abc?= =?utf-8?B?6YWS"},
      {"language suffix", "Subject: =?UTF-8*zh?B?6YWS5bqX?=", "酒店"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string block = "From: a@b.c\r\n" + c.raw + "\r\nTo: d@e.f\r\n";
    const auto headers = parse_header_block(block + "\r\n");
    ASSERT_TRUE(headers);
    const std::string* subject = first_header(*headers, "Subject");
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(*subject, c.subject);

    const auto mail = parse_message(block + "Content-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n");
    ASSERT_TRUE(mail);
    subject = first_header(mail->headers, "Subject");
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(*subject, c.subject);
  }
}

// Quoted file names in encoded words go through the same decoder; the other
// forms keep what GMime reads. Mailers write a plain fallback beside an
// RFC 2231 name: the RFC 2231 one is the real name (RFC 6266 section 4.3),
// in whichever order they come.
TEST_F(CLocale, AttachmentNamesInEncodedWordsKeepTheirExtension) {
  const std::string folio = "%E9%85%92%E5%BA%97%E6%B0%B4%E5%8D%95.pdf";  // 酒店水单.pdf
  struct Case {
    const char* what;
    std::string disposition;  // the parameter part after "attachment;"
    std::string name;
  };
  const Case kCases[] = {
      {"padded word, then the extension's word", "\r\n filename=\"=?utf-8?B?5Y+R56WoMQ==?= =?utf-8?B?LnBkZg==?=\"",
       "发票1.pdf"},
      {"character split across words",
       " filename=\"=?utf-8?B?6ZM=?=\r\n =?utf-8?B?gei3rw==?= =?utf-8?B?LnBkZg==?=\"", "铁路.pdf"},
      {"word glued to the extension", " filename=\"=?gbk?B?zPrCtw==?=.pdf\"; size=10", "铁路.pdf"},
      {"unquoted, other parameters around", " size=10; FileName==?gbk?B?zPrCtw==?=", "铁路"},
      {"plain name", " filename=\"a b.pdf\"", "a b.pdf"},
      {"RFC 2231", " filename*=utf-8''%E9%93%81%E8%B7%AF.pdf", "铁路.pdf"},
      {"raw 8-bit GBK", " filename=\"\xCC\xFA\xC2\xB7.pdf\"", "铁路.pdf"},
      {"both forms, plain first", " filename=\"fallback.pdf\"; filename*=UTF-8''" + folio, "酒店水单.pdf"},
      {"both forms, RFC 2231 first", " filename*=UTF-8''" + folio + "; filename=\"fallback.pdf\"", "酒店水单.pdf"},
      {"both forms, RFC 2231 continued and folded",
       " filename=\"fallback.pdf\";\r\n filename*0*=UTF-8''%E9%85%92%E5%BA%97;\r\n filename*1*=%E6%B0%B4%E5%8D%95.pdf",
       "酒店水单.pdf"},
      {"both forms, plain in encoded words",
       " filename=\"=?utf-8?B?ZmFsbGJhY2sucGRm?=\"; FILENAME*=gbk''%BE%C6%B5%EA.pdf", "酒店.pdf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string raw =
        "From: a@b.c\r\nSubject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n"
        "--BB\r\nContent-Type: text/plain\r\n\r\nhi\r\n--BB\r\nContent-Type: application/pdf\r\n"
        "Content-Disposition: attachment;" +
        c.disposition + "\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--BB--\r\n";
    const auto mail = parse_message(raw);
    ASSERT_TRUE(mail);
    ASSERT_EQ(mail->attachments.size(), 1u);
    EXPECT_EQ(mail->attachments[0].filename, c.name);
    EXPECT_EQ(mail->attachments[0].data, "%PDF");
  }
}

// A hostile value full of word starts that never close (or close only at
// the very end) is text, read in one pass: each start must not search the
// rest of the value again.
TEST(EncodedWords, ManyUnclosedWordStartsStayTextInOnePass) {
  std::string starts;
  for (int i = 0; i < 300'000; ++i) starts += "=?a?b?x";
  for (const std::string& value : {starts, starts + "?=", starts + " x?="}) {
    const std::string decoded = decode_encoded_words(value);
    EXPECT_EQ(decoded.size(), value.size());
    EXPECT_EQ(decoded == value, true);
  }
  // Words after such a run still decode.
  EXPECT_EQ(decode_encoded_words("=?a?b? =?utf-8?B?6YWS5bqX?="), "=?a?b? 酒店");
}

}  // namespace
}  // namespace kvr::email
