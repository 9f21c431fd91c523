// The last stage of the post-archive job: re-cluster the trips from the
// warehouse, rebuild dwd_cluster_ticket, and store each cluster's summary
// text with its embedding. Reports through the log ("[归档任务]") and
// "scan-log" messages; no step stops the job.
#pragma once

#include "ai/ai_config.h"
#include "lib/app_handle.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kvr::util::sqlite {
class Connection;
}

namespace kvr::ai::embedding {

struct SummaryCounts {
  std::uint32_t successes = 0;
  std::uint32_t failures = 0;
};

// `total`: the tickets the job's sync selected (greater than 0 here). The
// job's mutex is held for the clustering, then for the table rebuild and the
// whole summary loop.
void refresh_trip_clusters(util::sqlite::Connection& db, std::mutex& job_mutex, const lib::AppHandlePtr& app,
                           const AiConfig& config, std::size_t total);

// One summary per live cluster; none when the configuration has no embedding
// key or the clusters cannot be listed. A failed embedding still stores the
// text (counted as a failure, and as a success when the write succeeds).
std::optional<SummaryCounts> summarize_trip_clusters(util::sqlite::Connection& db, const AiConfig& config,
                                                     const lib::AppHandlePtr& app);

}  // namespace kvr::ai::embedding
