// How long a link whose failure may pass is tried: by at most one skip run
// in 24 hours, until a failing try that is at least the 5th and at least 7
// days after the first failure gives it up for skip runs (a full run still
// tries it, and its tries count as well). The time is util::Clock's.
#pragma once

#include "archive_record_service/archive_email_links.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::archive_pipeline {

inline constexpr std::chrono::hours kSkipRunRetryGap{24};
inline constexpr std::int64_t kTriesBeforeGivingUp = 5;
inline constexpr std::chrono::hours kTriedAtLeastFor{7 * 24};

// util::Clock::now() in milliseconds since the epoch.
std::int64_t clock_millis();

// The kept outcome of `url` after a failing try at `now` that may pass,
// counting on from what was kept before (nothing: the first failure).
archive_record_service::KeptLink after_failing_try(const archive_record_service::KeptLink* before,
                                                   const std::string& url, const std::string& failure,
                                                   std::int64_t now);

// When a skip run may try a link kept as Retry again.
std::int64_t next_skip_run_try(const archive_record_service::KeptLink& link);

// The host and port a link's requests go to ("127.0.0.1:8080",
// lower-cased), or none for a text that is no absolute URL.
std::optional<std::string> link_host(std::string_view url);

}  // namespace kvr::archive_pipeline
