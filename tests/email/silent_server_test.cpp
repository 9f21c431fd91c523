// Reads of an inbox on the loopback Dovecot behind a relay whose server
// cannot read some messages, goes quiet, restarts or answers slowly. The
// scan passes over a message the server ends the session on and names it,
// within a bound of new connections; a session of fetches stops asking a
// server that has answered nothing for its span over three mails, tries a
// refused connection again, and never gives up on a slow server. The times
// are the program's own, divided by thirty.
#include "email/imap_search.h"
#include "email/mail_settings.h"

#include "support/archive_mailbox.h"
#include "support/mail_counting_proxy.h"
#include "support/mail_dovecot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace kvr::email {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

std::vector<test::TestMail> numbered_mails(int n, std::size_t body_bytes = 0) {
  std::vector<test::TestMail> mails;
  for (int i = 0; i < n; ++i) {
    test::TestMail m{fmt::format("第 {} 封", i)};
    if (body_bytes > 0) m.html = "<p>" + std::string(body_bytes, 'x') + "</p>";
    mails.push_back(std::move(m));
  }
  return mails;
}

std::uint32_t uid_of(const MailHeader& h) {
  auto id = parse_mail_id(h.id);
  EXPECT_TRUE(id) << h.id;
  return id ? id->uid : 0;
}

class RelayedInbox : public ::testing::Test {
 protected:
  // The user's inbox filled with `mails`, reached through the relay.
  EmailServer relayed(const test::DovecotInfo& d, const std::string& user, const std::vector<test::TestMail>& mails) {
    relay_ = std::make_unique<test::CountingProxy>(d.imaps_port);
    EXPECT_TRUE(test::fill_mailbox(user, mails, system_clock::now() - hours(1)));
    auto account = test::archive_account(d, user);
    account.port = relay_->port();
    return account;
  }
  std::vector<MailRef> listed(const EmailServer& account) {
    std::vector<MailRef> refs;
    auto headers = search_imap_emails(account, std::nullopt, std::nullopt, 100);
    EXPECT_TRUE(headers) << headers.error();
    if (headers)
      for (const auto& h : *headers) refs.push_back(*read_mail_ref(h.id));
    return refs;
  }
  // A session of fetches on the user's inbox of `n` mails, with the times
  // scaled, after its first two mails came (the second on the kept line).
  FullFetchSession& two_fetched(const test::DovecotInfo& d, const std::string& user, int n) {
    test::trust_dovecot_scaled(d);
    const auto account = relayed(d, user, numbered_mails(n));
    refs_ = listed(account);
    EXPECT_EQ(refs_.size(), static_cast<std::size_t>(n));
    fetches_ = std::make_unique<FullFetchSession>(account);
    EXPECT_TRUE(fetches_->fetch(refs_.at(0)));
    EXPECT_TRUE(fetches_->fetch(refs_.at(1)));
    return *fetches_;
  }
  std::unique_ptr<test::CountingProxy> relay_;
  std::vector<MailRef> refs_;
  std::unique_ptr<FullFetchSession> fetches_;
};

// A scan where two of twelve messages end the session whenever they
// are asked for. Each is asked twice and passed over with its cause and its
// INTERNALDATE; the scan goes on and logs out; the ten others are listed.
TEST_F(RelayedInbox, AMessageTheServerCannotReadIsPassedOverAndNamed) {
  KVR_NEED_DOVECOT(d);
  const auto account = relayed(d, "scanunread", numbered_mails(12));
  ASSERT_TRUE(test::set_mail_readable("scanunread", 2, false));
  ASSERT_TRUE(test::set_mail_readable("scanunread", 7, false));

  auto listing = scan_imap_inbox(account, std::nullopt, std::nullopt, 1000);
  ASSERT_TRUE(listing) << listing.error();
  std::set<std::string> subjects;
  std::set<std::uint32_t> uids;
  for (const auto& h : listing->headers) {
    subjects.insert(h.subject);
    uids.insert(uid_of(h));
  }
  EXPECT_EQ(subjects.size(), 10u);
  EXPECT_FALSE(subjects.contains("第 2 封"));
  EXPECT_FALSE(subjects.contains("第 7 封"));
  ASSERT_EQ(listing->unread.size(), 2u);
  for (const auto& u : listing->unread) {
    EXPECT_EQ(u.cause, "获取邮件头失败: 与服务器的连接已断开（重新连接后再次失败）") << u.uid;
    EXPECT_FALSE(u.internal_date.empty()) << u.uid;
    EXPECT_TRUE(uids.insert(u.uid).second) << u.uid;
  }
  EXPECT_EQ(uids.size(), 12u);
  EXPECT_EQ(listing->not_read, 0u);
  EXPECT_FALSE(listing->stop_cause);
  // Each unreadable message: its second try, and the next message's connection.
  EXPECT_EQ(relay_->connections(), 5);

  // The scan commands take the records alone, as before without a failure.
  auto headers = search_imap_emails(account, std::nullopt, std::nullopt, 1000);
  ASSERT_TRUE(headers) << headers.error();
  EXPECT_EQ(headers->size(), 10u);
}

// A server that cannot read any message: the scan stops after twenty new
// connections, keeping the ten messages it named and counting the rest.
TEST_F(RelayedInbox, TheScansNewConnectionsAreBounded) {
  KVR_NEED_DOVECOT(d);
  const auto account = relayed(d, "scanbound", numbered_mails(15));
  for (std::size_t i = 0; i < 15; ++i) ASSERT_TRUE(test::set_mail_readable("scanbound", i, false));

  auto listing = scan_imap_inbox(account, std::nullopt, std::nullopt, 1000);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_TRUE(listing->headers.empty());
  EXPECT_EQ(listing->unread.size(), 10u);
  EXPECT_EQ(listing->not_read, 5u);
  EXPECT_EQ(listing->stop_cause, "重新连接 20 次后不再连接");
  EXPECT_EQ(relay_->connections(), 21);
}

// The server goes quiet during the scan (from its second connection on):
// the connection for the message the server cannot read is made again
// until the span has passed over three tries; the scan then ends with what
// it read and tells the silence apart, so that no other read asks again.
TEST_F(RelayedInbox, AScanWhoseServerStopsAnsweringEndsWithWhatItRead) {
  KVR_NEED_DOVECOT(d);
  test::trust_dovecot_scaled(d);
  const auto account = relayed(d, "scansilent", numbered_mails(12));
  ASSERT_TRUE(test::set_mail_readable("scansilent", 7, false));
  relay_->refuse([&](int number) {
    if (number >= 2) relay_->silence(true);
    return false;
  });

  const auto start = steady_clock::now();
  auto listing = scan_imap_inbox(account, std::nullopt, std::nullopt, 1000);
  const auto waited = steady_clock::now() - start;
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_GE(listing->headers.size(), 1u);
  EXPECT_LE(listing->headers.size(), 11u);
  for (const auto& h : listing->headers) EXPECT_NE(h.subject, "第 7 封");
  EXPECT_TRUE(listing->unread.empty());
  EXPECT_EQ(listing->not_read, 12u - listing->headers.size());
  EXPECT_EQ(listing->stop_cause, "服务器已超过 2 秒无应答: 连接服务器失败: TLS 握手失败");
  EXPECT_EQ(listing->stopped_answering, "服务器已超过 2 秒无应答");
  EXPECT_FALSE(listing->refused_login);
  EXPECT_EQ(relay_->connections(), 4);
  EXPECT_LT(waited, 4s);
}

// The network goes while the mails come (connections cut, new ones taken
// and never answered): the next three mails each wait one connect time-out,
// the third ending past the span; then the server is not asked again, and a
// later fetch answers at once without a connection.
TEST_F(RelayedInbox, AServerThatStopsAnsweringIsAskedForThreeMailsThenNoMore) {
  KVR_NEED_DOVECOT(d);
  auto& fetches = two_fetched(d, "fetchsilent", 8);
  ASSERT_FALSE(HasFailure());
  const auto& refs = refs_;

  relay_->silence(true);
  relay_->cut();
  const int before = relay_->connections();
  const auto start = steady_clock::now();
  std::vector<std::string> failures;
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_FALSE(fetches.stopped_answering()) << "mail " << i << " is still tried";
    auto mail = fetches.fetch(refs[i]);
    ASSERT_FALSE(mail) << i;
    failures.push_back(mail.error());
  }
  const auto waited = steady_clock::now() - start;
  EXPECT_EQ(relay_->connections() - before, 3);
  EXPECT_EQ(failures[0], "获取邮件失败: 与服务器的连接已断开，重新连接后仍失败: 连接服务器失败: TLS 握手失败");
  EXPECT_EQ(failures[1], "连接服务器失败: TLS 握手失败");
  EXPECT_EQ(failures[2], "连接服务器失败: TLS 握手失败");
  EXPECT_EQ(fetches.stopped_answering(), "服务器已超过 2 秒无应答");
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 4s) << "three connect time-outs";

  const auto asked = steady_clock::now();
  auto after = fetches.fetch(refs[5]);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "服务器已超过 2 秒无应答");
  EXPECT_EQ(relay_->connections() - before, 3);
  EXPECT_LT(steady_clock::now() - asked, 100ms);
}

// A server restarting refuses connections for a third of a second (ten
// seconds in the program's times): the mail after it comes all the same.
// A port that stays closed past the waits (67, 133, 267 ms) fails the mail.
TEST_F(RelayedInbox, ARefusedConnectionIsTriedAgainAfterGrowingWaits) {
  KVR_NEED_DOVECOT(d);
  auto& fetches = two_fetched(d, "fetchrestart", 6);
  ASSERT_FALSE(HasFailure());
  const auto& refs = refs_;

  relay_->listen(false);
  relay_->cut();
  std::thread restart([&] {
    std::this_thread::sleep_for(333ms);
    relay_->listen(true);
  });
  auto back = fetches.fetch(refs[2]);
  restart.join();
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(fetches.fetch(refs[3]));

  relay_->listen(false);
  relay_->cut();
  const auto start = steady_clock::now();
  auto refused = fetches.fetch(refs[4]);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("获取邮件失败: 与服务器的连接已断开，重新连接后仍失败: 连接服务器失败: "))
      << refused.error();
  EXPECT_GE(steady_clock::now() - start, 450ms);
  EXPECT_FALSE(fetches.stopped_answering()) << "one mail in a row";
}

// A server that takes the whole span to send each mail has answered each
// time: every mail comes, and the session never counts it as stopped.
TEST_F(RelayedInbox, AServerThatAnswersEachMailWithinItsTimeIsNeverCutOff) {
  KVR_NEED_DOVECOT(d);
  test::trust_dovecot_scaled(d);
  const auto account = relayed(d, "fetchslow", numbered_mails(4, 60'000));
  const auto refs = listed(account);
  ASSERT_EQ(refs.size(), 4u);
  relay_->slow_answers(mail_settings().unanswered_span);
  FullFetchSession fetches(account, refs);
  const auto start = steady_clock::now();
  for (const auto& ref : refs) {
    auto mail = fetches.fetch(ref);
    ASSERT_TRUE(mail) << mail.error();
  }
  EXPECT_GE(steady_clock::now() - start, 4 * mail_settings().unanswered_span) << "each mail took the span";
  EXPECT_FALSE(fetches.stopped_answering());
}

}  // namespace
}  // namespace kvr::email
