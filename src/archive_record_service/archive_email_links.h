// What each link of an archived mail gave, kept with the mail: the file it
// saved, its final failure, or its failing tries with their times, so that a
// mail fetched again requests only the links that may still give something.
#pragma once

#include "archive_record_service/store_operation.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvr::archive_record_service {

enum class LinkOutcome {
  Saved,    // the link gave its file: never requested again
  Final,    // nothing to fetch there (404, no invoice): never requested again
  Retry,    // a failure that may pass: tried again once due
  GivenUp,  // failed long enough: only a full run tries it again
  Before,   // the mark of a mail stored before outcomes were kept (url "")
};

struct KeptLink {
  std::string url;  // the link as the mail writes it
  LinkOutcome outcome = LinkOutcome::Retry;
  std::optional<std::string> local_path;  // the file a Saved link gave, where known
  std::optional<std::string> failure_text;
  std::int64_t failed_tries = 0;
  std::optional<std::int64_t> first_failed_at;  // milliseconds since the epoch
  std::optional<std::int64_t> last_tried_at;
};

// A link that gave its file (its path where known), and one that failed for good.
KeptLink saved_link(std::string url, std::optional<std::string> local_path);
KeptLink final_link(std::string url, std::string failure);

// The kept outcomes of the mail row's links.
StoreResult<std::vector<KeptLink>> kept_links_of_email(const std::string& email_record_id);
// Keeps (inserts or replaces) one link's outcome for the mail row.
StoreResult<void> keep_link_outcome(const std::string& email_record_id, const KeptLink& link);
// The same inside a store operation's body (with the write it belongs to).
std::expected<void, std::string> keep_link_outcome_row(Connection& conn, const std::string& email_record_id,
                                                       const KeptLink& link);
// The link gave `local_path` for the mail row: it is not requested again by
// any run (what a download made elsewhere for the mail records, too).
StoreResult<void> keep_link_file(const std::string& email_record_id, const std::string& url,
                                 const std::string& local_path);

}  // namespace kvr::archive_record_service
