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

// A server that cannot read any message: the scan stops after the tenth in
// a row, keeping the ten messages it named and counting the rest, without
// a connection for the eleventh.
TEST_F(RelayedInbox, TheScansNewConnectionsAreBounded) {
  KVR_NEED_DOVECOT(d);
  const auto account = relayed(d, "scanbound", numbered_mails(15));
  for (std::size_t i = 0; i < 15; ++i) ASSERT_TRUE(test::set_mail_readable("scanbound", i, false));

  auto listing = scan_imap_inbox(account, std::nullopt, std::nullopt, 1000);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_TRUE(listing->headers.empty());
  EXPECT_EQ(listing->unread.size(), 10u);
  EXPECT_EQ(listing->not_read, 5u);
  EXPECT_EQ(listing->stop_cause, "连续 10 封邮件无法读取");
  EXPECT_EQ(relay_->connections(), 20);
}

// Messages the server cannot read, spread among readable ones (the scan
// goes from the highest UID down, so position 0 is read last): each is
// named with its two connections, and every readable one is listed, however
// many there are, until ten come in a row.
TEST_F(RelayedInbox, UnreadableMessagesAmongReadableOnesCostNoReadableOne) {
  KVR_NEED_DOVECOT(d);
  struct Case {
    const char* what;
    int mails;
    std::set<std::size_t> unreadable;
    std::size_t named;
    std::uint32_t not_read;
    std::optional<std::string> stop;
  };
  const auto every = [](std::size_t from, std::size_t step, std::size_t n) {
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i) out.insert(from + i * step);
    return out;
  };
  const auto run_of = [](std::size_t from, std::size_t n) {
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i) out.insert(from + i);
    return out;
  };
  std::set<std::size_t> two_runs_of_nine = run_of(3, 9);
  two_runs_of_nine.merge(run_of(13, 9));
  const std::vector<Case> cases = {
      {"eleven, one in seven", 90, every(5, 7, 11), 11, 0, std::nullopt},
      {"twenty-five, one in four", 110, every(2, 4, 25), 25, 0, std::nullopt},
      {"ten in a row read last", 40, run_of(0, 10), 10, 0, std::nullopt},
      {"nine in a row twice, one readable between", 40, two_runs_of_nine, 18, 0, std::nullopt},
      {"ten in a row with readable ones after", 40, run_of(20, 10), 10, 20, "连续 10 封邮件无法读取"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto account = relayed(d, "scanunreadrows", numbered_mails(c.mails));
    for (std::size_t p : c.unreadable) ASSERT_TRUE(test::set_mail_readable("scanunreadrows", p, false));

    auto listing = scan_imap_inbox(account, std::nullopt, std::nullopt, 1000);
    ASSERT_TRUE(listing) << listing.error();
    std::set<std::string> subjects;
    for (const auto& h : listing->headers) subjects.insert(h.subject);
    EXPECT_EQ(listing->unread.size(), c.named);
    EXPECT_EQ(listing->not_read, c.not_read);
    EXPECT_EQ(listing->stop_cause, c.stop);
    EXPECT_EQ(subjects.size() + c.named + c.not_read, static_cast<std::size_t>(c.mails));
    if (!c.stop)
      for (int i = 0; i < c.mails; ++i)
        EXPECT_EQ(subjects.contains(fmt::format("第 {} 封", i)), !c.unreadable.contains(i)) << i;
    for (const auto& u : listing->unread)
      EXPECT_EQ(u.cause, "获取邮件头失败: 与服务器的连接已断开（重新连接后再次失败）") << u.uid;
    // The first, and two for each message named (none after the last one read).
    const bool last_unreadable = c.unreadable.contains(0);
    EXPECT_EQ(relay_->connections(), 1 + 2 * static_cast<int>(c.named) - (last_unreadable || c.stop ? 1 : 0));
  }
}

// The fetches of mails the server cannot read (readable when they were
// listed): each fails on its own, the readable ones between them come, and
// after ten in a row no other mail is asked for.
TEST_F(RelayedInbox, TheFetchesPassOverMailsTheServerCannotReadWithinTheScansBounds) {
  KVR_NEED_DOVECOT(d);
  struct Case {
    const char* what;
    std::set<std::size_t> unreadable;  // positions in the listing (newest first)
    std::size_t fetched;
    std::optional<std::string> given_up;
  };
  std::set<std::size_t> spread, row;
  for (std::size_t i = 1; i < 40; i += 3) spread.insert(i);  // 13, one in three
  for (std::size_t i = 5; i < 15; ++i) row.insert(i);
  const std::vector<Case> cases = {
      {"thirteen, one in three", spread, 40 - spread.size(), std::nullopt},
      {"ten in a row", row, 5, "连续 10 封邮件无法读取"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto account = relayed(d, "fetchunread", numbered_mails(40));
    auto refs = listed(account);
    ASSERT_EQ(refs.size(), 40u);
    // The listing is newest first; fill_mailbox's position 0 is the oldest.
    for (std::size_t p : c.unreadable) ASSERT_TRUE(test::set_mail_readable("fetchunread", 39 - p, false));
    FullFetchSession fetches(account, refs);
    std::size_t fetched = 0, failed = 0;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      auto mail = fetches.fetch(refs[i]);
      if (mail) {
        ++fetched;
        EXPECT_FALSE(c.unreadable.contains(i)) << i;
      } else {
        ++failed;
        if (!fetches.given_up()) EXPECT_TRUE(c.unreadable.contains(i)) << i << ": " << mail.error();
      }
    }
    fetches.close();
    EXPECT_EQ(fetched, c.fetched);
    EXPECT_EQ(fetched + failed, refs.size());
    EXPECT_EQ(fetches.given_up(), c.given_up);
    EXPECT_FALSE(fetches.stopped_answering());
    EXPECT_FALSE(fetches.refused_login());
  }
}

// The kept line dropped after every mail (a server closing idle
// connections while the caller works on each mail): each mail comes on a
// connection made again, and the connections that brought their mails
// spend nothing of the bound.
TEST_F(RelayedInbox, AKeptLineDroppedAfterEveryMailCostsNoMail) {
  KVR_NEED_DOVECOT(d);
  auto& fetches = two_fetched(d, "fetchcut", 32);
  ASSERT_FALSE(HasFailure());
  for (std::size_t i = 2; i < refs_.size(); ++i) {
    relay_->cut();
    auto mail = fetches.fetch(refs_[i]);
    EXPECT_TRUE(mail) << i << ": " << (mail ? "" : mail.error());
  }
  EXPECT_FALSE(fetches.given_up());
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
