// The bound of a link's retries at its edges: given up only at a failing try
// that is at least the 5th and at least 7 days after the first failure.
#include "archive_pipeline/link_retries.h"

#include <gtest/gtest.h>

namespace kvr::archive_pipeline {
namespace {

using archive_record_service::KeptLink;
using archive_record_service::LinkOutcome;
using namespace std::chrono_literals;

constexpr std::int64_t ms(std::chrono::milliseconds d) { return d.count(); }

TEST(LinkRetryRule, GivenUpAtTheFifthTryThatIsSevenDaysAfterTheFirst) {
  const std::int64_t t0 = 1'700'000'000'000;
  struct Case {
    const char* what;
    std::optional<LinkOutcome> before;  // none: the first failure
    std::int64_t tries_before;
    std::chrono::milliseconds since_first;  // of this try
    LinkOutcome outcome;
    std::int64_t tries;
  } cases[] = {
      {"first failure", std::nullopt, 0, 0ms, LinkOutcome::Retry, 1},
      {"5th try a moment before day 7", LinkOutcome::Retry, 4, 7 * 24h - 1ms, LinkOutcome::Retry, 5},
      {"5th try on day 7", LinkOutcome::Retry, 4, 7 * 24h, LinkOutcome::GivenUp, 5},
      {"4th try after 30 days", LinkOutcome::Retry, 3, 30 * 24h, LinkOutcome::Retry, 4},
      {"8th try on day 7", LinkOutcome::Retry, 7, 7 * 24h, LinkOutcome::GivenUp, 8},
      {"a full run's try of a link given up", LinkOutcome::GivenUp, 8, 9 * 24h, LinkOutcome::GivenUp, 9},
      {"failing again after a file was given", LinkOutcome::Saved, 0, 40 * 24h, LinkOutcome::Retry, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeptLink before;
    before.url = "http://h/x";
    before.failed_tries = c.tries_before;
    before.first_failed_at = t0;
    before.last_tried_at = t0;
    if (c.before) before.outcome = *c.before;
    const std::int64_t now = t0 + ms(c.since_first);
    const auto k = after_failing_try(c.before ? &before : nullptr, "http://h/x", "HTTP 503", now);
    EXPECT_EQ(k.outcome, c.outcome);
    EXPECT_EQ(k.failed_tries, c.tries);
    EXPECT_EQ(k.last_tried_at, now);
    EXPECT_EQ(next_skip_run_try(k), now + ms(24h));
  }
}

// A first failure kept later than now (the clock stood ahead then) counts
// from now: the give-up span starts at this try.
TEST(LinkRetryRule, AFirstFailureKeptAheadOfNowCountsFromNow) {
  const std::int64_t now = 1'700'000'000'000;
  KeptLink before;
  before.url = "http://h/x";
  before.outcome = LinkOutcome::Retry;
  before.failed_tries = 6;
  before.first_failed_at = now + ms(30 * 24h);
  before.last_tried_at = now + ms(30 * 24h);
  const auto k = after_failing_try(&before, "http://h/x", "HTTP 503", now);
  EXPECT_EQ(k.first_failed_at, now);
  EXPECT_EQ(k.outcome, LinkOutcome::Retry);
  EXPECT_EQ(next_skip_run_try(k), now + ms(24h));
  const auto week_on = after_failing_try(&k, "http://h/x", "HTTP 503", now + ms(7 * 24h));
  EXPECT_EQ(week_on.outcome, LinkOutcome::GivenUp);
}

TEST(LinkRetryRule, HostsAreTheirHostAndPort) {
  EXPECT_EQ(link_host("http://127.0.0.1:8080/a.pdf"), "127.0.0.1:8080");
  EXPECT_EQ(link_host("HTTPS://Fp.Example.COM/x?y=1"), "fp.example.com:443");
  EXPECT_EQ(link_host("http://fp.example.com/x"), "fp.example.com:80");
  EXPECT_NE(link_host("http://127.0.0.1:8080/a"), link_host("http://127.0.0.1:8081/a"));
  EXPECT_EQ(link_host("not a link"), std::nullopt);
}

}  // namespace
}  // namespace kvr::archive_pipeline
