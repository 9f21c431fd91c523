/*
 * Works out the next kept state of a failing link from its previous state and a time in epoch
 * milliseconds. Nothing is stored here: the caller saves the returned record and hands it back on
 * the next failure, which is how the count grows across runs.
 */
#include "archive_pipeline/link_retries.h"

#include "smart_downloader/download_naming.h"
#include "util/clock.h"
#include "util/text.h"

#include <algorithm>

namespace kvr::archive_pipeline {

using archive_record_service::KeptLink;
using archive_record_service::LinkOutcome;

std::int64_t clock_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(util::Clock::now().time_since_epoch()).count();
}

KeptLink after_failing_try(const KeptLink* before, const std::string& url, const std::string& failure,
                           std::int64_t now) {
  KeptLink k;
  k.url = url;
  k.failure_text = failure;
  // After any other outcome, or none, the count restarts at 1 and the first failure is now.
  const bool counting = before && (before->outcome == LinkOutcome::Retry || before->outcome == LinkOutcome::GivenUp);
  k.failed_tries = (counting ? before->failed_tries : 0) + 1;
  // A first failure kept later than now dates from a clock set ahead: it
  // counts from now.
  k.first_failed_at = counting && before->first_failed_at ? std::min(*before->first_failed_at, now) : now;
  k.last_tried_at = now;
  const auto span = std::chrono::milliseconds(now - *k.first_failed_at);
  // Given up stays given up on later failures. Otherwise both bounds must hold: five daily tries
  // on days 0 to 4 stay Retry, and a sixth on day 7 gives up.
  const bool given_up = (counting && before->outcome == LinkOutcome::GivenUp) ||
                        (k.failed_tries >= kTriesBeforeGivingUp && span >= kTriedAtLeastFor);
  k.outcome = given_up ? LinkOutcome::GivenUp : LinkOutcome::Retry;
  return k;
}

std::int64_t next_skip_run_try(const KeptLink& link) {
  const std::int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(kSkipRunRetryGap).count();
  // With no last try the result is 0, so the link is due at once.
  return link.last_tried_at ? *link.last_tried_at + gap : 0;
}

std::optional<std::string> link_host(std::string_view url) {
  auto parts = smart_downloader::parse_absolute_url(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  std::string port = parts->port;
  if (port.empty()) port = util::text::to_lower(parts->scheme) == "https" ? "443" : "80";
  return util::text::to_lower(parts->host) + ":" + port;
}

}  // namespace kvr::archive_pipeline
