#include "email/imap_search.h"
#include "email/mail_settings.h"

#include "support/mail_counting_proxy.h"
#include "support/archive_mailbox.h"
#include "support/mail_dovecot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace kvr::email {
namespace {

using namespace std::chrono;

TimePoint utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days(year_month_day(year(y), month(m), day(d))) + hours(h) + minutes(mi) + seconds(s);
}

// The UIDs the records name; every id is the lasting form under the
// inbox's one UIDVALIDITY.
std::vector<std::string> ids(const std::vector<MailHeader>& v) {
  std::vector<std::string> out;
  std::optional<std::uint32_t> validity;
  for (const auto& h : v) {
    auto id = parse_mail_id(h.id);
    EXPECT_TRUE(id) << h.id;
    if (!id) {
      out.push_back("?" + h.id);
      continue;
    }
    if (validity) EXPECT_EQ(id->validity, *validity) << h.id;
    validity = id->validity;
    out.push_back(std::to_string(id->uid));
  }
  return out;
}

TEST(SearchCriteria, RangeKeysUseLocalDaysAndExclusiveBefore) {
  struct Case {
    std::optional<TimePoint> since, until;
    std::vector<std::string> keys;
  } cases[] = {
      {std::nullopt, std::nullopt, {}},
      {std::nullopt, utc(2024, 12, 31, 23, 59, 59), {"BEFORE 01-Jan-2025"}},
      {utc(2024, 3, 5), utc(2024, 3, 5, 12), {"SINCE 05-Mar-2024", "BEFORE 06-Mar-2024"}},
      {utc(2024, 2, 29, 23, 59, 59), std::nullopt, {"SINCE 29-Feb-2024"}},
  };
  for (const auto& c : cases) EXPECT_EQ(search_criteria(c.since, c.until), c.keys);
}

TEST(SearchDovecot, DayBoundariesSelectExactlyTheMailsOfTheRange) {
  KVR_NEED_DOVECOT(d);
  auto account = test::dovecot_account(d);
  // 4 March 23:59:59 and 6 March 00:00:00 lie just outside; newest first.
  auto mails = search_imap_emails(account, utc(2024, 3, 5, 12), utc(2024, 3, 5, 1), 1000);
  ASSERT_TRUE(mails) << mails.error();
  EXPECT_EQ(ids(*mails), (std::vector<std::string>{"4", "3", "2"}));
  const MailHeader& gbk_words = (*mails)[2];
  EXPECT_EQ(gbk_words.subject, "酒店发票 GBK主题");
  EXPECT_EQ(gbk_words.date, "2024-03-05T00:00:00+00:00");  // INTERNALDATE beats the Date header
  EXPECT_NE(gbk_words.sender.find("酒店前台"), std::string::npos);
  EXPECT_TRUE(gbk_words.has_attachment);
  EXPECT_EQ(gbk_words.recipient, d.user);
  EXPECT_FALSE(gbk_words.body_content.has_value());
  // Raw 8-bit GB18030 in the header block still yields its record.
  EXPECT_EQ((*mails)[1].subject, "火车票 原始GBK");
  EXPECT_TRUE((*mails)[0].has_attachment);  // multipart/alternative counts
}

TEST(SearchDovecot, LimitTakesTheHighestNumbersAndZeroTakesNone) {
  KVR_NEED_DOVECOT(d);
  auto account = test::dovecot_account(d);
  auto three = search_imap_emails(account, std::nullopt, std::nullopt, 3);
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(ids(*three), (std::vector<std::string>{"10", "9", "8"}));
  auto none = search_imap_emails(account, std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  account.username = d.empty_user;
  auto empty = search_imap_emails(account, std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST(SearchDovecot, ServerTypeChoosesTheProtocol) {
  KVR_NEED_DOVECOT(d);
  auto account = test::dovecot_account(d, "Exchange");
  auto mails = fetch_emails_in_range(account, utc(2024, 3, 11), utc(2024, 3, 11));
  ASSERT_TRUE(mails) << mails.error();
  EXPECT_EQ(ids(*mails), (std::vector<std::string>{"10"}));

  account.server_type = "POP3";
  account.port = 1;  // never contacted
  auto pop = fetch_emails_in_range(account, std::nullopt, std::nullopt);
  ASSERT_TRUE(pop);
  EXPECT_TRUE(pop->empty());

  account.server_type = "smtp";
  EXPECT_EQ(fetch_emails_in_range(account, std::nullopt, std::nullopt).error(), "不支持的服务器类型: smtp");
}

TEST(SearchDovecot, ConnectionErrorsCarryTheStepAndTheCause) {
  KVR_NEED_DOVECOT(d);
  auto account = test::dovecot_account(d);
  account.password = "wrong";
  auto refused = search_imap_emails(account, std::nullopt, std::nullopt, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("登录失败: ", 0), 0u) << refused.error();
  EXPECT_NE(refused.error().find("Authentication failed"), std::string::npos) << refused.error();

  auto plain = test::dovecot_account(d);
  plain.port = d.imap_port;  // a plain port still gets a TLS handshake
  auto no_tls = search_imap_emails(plain, std::nullopt, std::nullopt, 5);
  ASSERT_FALSE(no_tls);
  EXPECT_EQ(no_tls.error().rfind("连接服务器失败: ", 0), 0u) << no_tls.error();

  MailSettings other = mail_settings();
  other.extra_ca_file = d.other_ca_file;
  set_mail_settings(other);
  auto untrusted = search_imap_emails(test::dovecot_account(d), std::nullopt, std::nullopt, 5);
  test::trust_dovecot(d);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().rfind("连接服务器失败: 证书验证失败", 0), 0u) << untrusted.error();

  auto by_name = test::dovecot_account(d);
  by_name.server_address = "localhost";  // the certificate names localhost too
  EXPECT_TRUE(search_imap_emails(by_name, std::nullopt, std::nullopt, 1));

  // The trusted CA's certificate, issued for localhost and 127.0.0.1, reached
  // as another host (127.0.0.2, relayed to the server): refused.
  test::CountingProxy other_host(d.imaps_port, 0x7f000002);
  ASSERT_NE(other_host.port(), 0);
  auto misnamed = test::dovecot_account(d);
  misnamed.server_address = "127.0.0.2";
  misnamed.port = other_host.port();
  auto wrong_name = search_imap_emails(misnamed, std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().rfind("连接服务器失败: 证书验证失败", 0), 0u) << wrong_name.error();
  EXPECT_NE(wrong_name.error().find("does not match"), std::string::npos) << wrong_name.error();
}

TEST(FullFetchDovecot, AttachmentNamesCharsetsAndDates) {
  KVR_NEED_DOVECOT(d);
  auto account = test::dovecot_account(d);
  auto gbk = fetch_full_emails(account, 2);
  ASSERT_TRUE(gbk) << gbk.error();
  EXPECT_EQ(gbk->message.date, "Tue, 05 Mar 2024 08:00:00 +0800");  // the header, not INTERNALDATE
  ASSERT_EQ(gbk->attachments.size(), 1u);
  EXPECT_EQ(gbk->attachments[0].filename, "发票.pdf");
  EXPECT_EQ(gbk->attachments[0].content_type, "application/pdf");
  EXPECT_EQ(gbk->attachments[0].data.rfind("%PDF", 0), 0u);
  EXPECT_EQ(gbk->attachments[0].size, gbk->attachments[0].data.size());
  EXPECT_EQ(gbk->message.body_content, "正文");
  EXPECT_TRUE(gbk->message.has_attachment);

  auto rfc2231 = fetch_full_emails(account, 3);
  ASSERT_TRUE(rfc2231) << rfc2231.error();
  ASSERT_EQ(rfc2231->attachments.size(), 1u);
  EXPECT_EQ(rfc2231->attachments[0].filename, "电子发票.pdf");
  EXPECT_EQ(rfc2231->message.subject, "火车票 原始GBK");

  auto html = fetch_full_emails(account, 4);
  ASSERT_TRUE(html) << html.error();
  EXPECT_FALSE(html->message.has_attachment);
  ASSERT_TRUE(html->message.body_content);
  EXPECT_NE(html->message.body_content->find("<a href=\"http://127.0.0.1/invoice/1.pdf\">"), std::string::npos);

  auto received = fetch_full_emails(account, 8);
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(received->message.date, "from a.example.com by b.example.com; Sat, 09 Mar 2024 10:00:00 +0800");

  auto broken = fetch_full_emails(account, 9);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("获取附件内容失败: ", 0), 0u) << broken.error();

  auto forms = fetch_full_emails(account, 10);
  ASSERT_TRUE(forms) << forms.error();
  std::vector<std::string> names;
  for (const auto& a : forms->attachments) names.push_back(a.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"unnamed_attachment", "caps.pdf", "logo.png"}));
  EXPECT_EQ(forms->message.body_content, "中文正文");  // GBK text part as UTF-8
}

// A mail keeps its id when an earlier mail leaves the inbox and a new one
// arrives: the id names the mail by its UID, and the full fetch by that id
// gives that mail, on its own dialogue and on a kept connection alike. An
// id of another UIDVALIDITY is refused rather than taken for another mail;
// a bare number is still a sequence number.
TEST(SearchDovecot, AMailKeepsItsIdWhenTheInboxChanges) {
  KVR_NEED_DOVECOT(d);
  const auto when = system_clock::now() - hours(1);
  ASSERT_TRUE(test::fill_mailbox("archive9", {{"第一封 S1"}, {"第二封 S2"}}, when));
  auto account = test::archive_account(d, "archive9");
  auto by_subject = [&](const std::vector<MailHeader>& v) {
    std::map<std::string, std::string> out;
    for (const auto& h : v) out[h.subject] = h.id;
    return out;
  };
  auto before = search_imap_emails(account, std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(before) << before.error();
  auto first = by_subject(*before);
  ASSERT_EQ(first.size(), 2u);

  ASSERT_TRUE(test::remove_from_mailbox("archive9", 0));
  ASSERT_TRUE(test::deliver_to_mailbox("archive9", {"第三封 S3"}, when));
  auto after = search_imap_emails(account, std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(after) << after.error();
  auto second = by_subject(*after);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second["第二封 S2"], first["第二封 S2"]);
  EXPECT_NE(second["第三封 S3"], first["第一封 S1"]);
  EXPECT_NE(second["第三封 S3"], first["第二封 S2"]);

  auto s2 = parse_mail_id(second["第二封 S2"]);
  ASSERT_TRUE(s2);
  struct Case {
    MailRef ref;
    std::string subject;  // "ERR" for a refused fetch
  } cases[] = {
      {*s2, "第二封 S2"},
      {*read_mail_ref(second["第三封 S3"]), "第三封 S3"},
      {*read_mail_ref(first["第一封 S1"]), ""},  // gone: the record without a message
      {MailUid{s2->uid, s2->validity + 1}, "ERR"},
      {std::uint32_t{1}, "第二封 S2"},
  };
  FullFetchSession kept(account);
  for (int pass = 0; pass < 2; ++pass)  // the own dialogue first, then the kept connection
    for (const auto& c : cases) {
      auto mail = kept.fetch(c.ref);
      const std::string shown = mail ? mail->message.subject : "ERR";
      EXPECT_EQ(shown, c.subject) << mail_ref_text(c.ref) << " pass " << pass;
      if (mail && !c.subject.empty()) {
        EXPECT_EQ(mail->message.id, mail_ref_text(c.ref));
      }
      if (!mail) {
        EXPECT_TRUE(mail.error().starts_with("获取邮件失败: ")) << mail.error();
      }
    }
  kept.close();
}

// A provider counts refused logins: once the server refuses one, the
// session answers every later mail with that refusal and connects no more.
// A lost kept line that cannot be replaced is told as lost, then why the
// new dialogue failed; nothing refused, the next mail is still tried.
TEST(FullFetchDovecot, ARefusedLoginIsTriedOnceAndALostLineIsToldAsLost) {
  KVR_NEED_DOVECOT(d);
  test::CountingProxy relay(d.imaps_port);
  auto account = test::dovecot_account(d);
  account.port = relay.port();

  auto wrong = account;
  wrong.password = "wrong";
  FullFetchSession refused(wrong);
  std::vector<std::string> errors;
  for (std::uint32_t n : {1u, 2u, 3u}) {
    auto mail = refused.fetch(n);
    ASSERT_FALSE(mail);
    errors.push_back(mail.error());
  }
  EXPECT_EQ(relay.connections(), 1);
  EXPECT_TRUE(errors[0].starts_with("登录失败: 服务器拒绝: ")) << errors[0];
  EXPECT_EQ(errors, std::vector<std::string>(3, errors[0]));
  EXPECT_EQ(refused.refused_login(), errors[0]);

  FullFetchSession lost(account);
  ASSERT_TRUE(lost.fetch(1u));  // its own dialogue
  ASSERT_TRUE(lost.fetch(2u));  // the kept connection
  relay.refuse([](int) { return true; });
  relay.cut();
  const int made = relay.connections();
  auto third = lost.fetch(3u);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().starts_with("获取邮件失败: 与服务器的连接已断开，重新连接后仍失败: 连接服务器失败: "))
      << third.error();
  auto fourth = lost.fetch(4u);
  ASSERT_FALSE(fourth);
  EXPECT_TRUE(fourth.error().starts_with("连接服务器失败: ")) << fourth.error();
  EXPECT_EQ(relay.connections(), made + 2);
  EXPECT_FALSE(lost.refused_login());
}

}  // namespace
}  // namespace kvr::email
