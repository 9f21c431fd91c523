// Archive trend counts for the dashboard: runs started today, yesterday, this
// week and last week, and the mails, mails with tickets and ticket files of
// today's and yesterday's runs.
#pragma once

#include "archive_record_service/store_operation.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace kvr::archive_record_service {

struct ArchiveTrendStatistics {
  std::int32_t today_records = 0;
  std::int32_t yesterday_records = 0;
  std::int32_t this_week_records = 0;
  std::int32_t last_week_records = 0;
  std::int32_t today_emails = 0;
  std::int32_t yesterday_emails = 0;
  std::int32_t today_tickets = 0;
  std::int32_t yesterday_tickets = 0;
  std::int32_t today_attachments = 0;
  std::int32_t yesterday_attachments = 0;
};

// The ten counts in one store operation frame. Windows are local calendar
// days (weeks from Monday) of the run's created_at.
StoreResult<ArchiveTrendStatistics> get_archive_trend_statistics();

// A window [start, end] of local days `first_day_offset`..`last_day_offset`
// from today (0 today, -1 yesterday), as the UTC text bounds that stored
// CURRENT_TIMESTAMP values are compared with.
std::pair<std::string, std::string> utc_bounds_of_local_days(int first_day_offset, int last_day_offset);

// Field names as keys, in field order.
nlohmann::ordered_json to_json(const ArchiveTrendStatistics& s);

}  // namespace kvr::archive_record_service
