/*
 * Stores what became of each link of a mail and reads it back for a later fetch. One table of
 * pairs translates between the enum and the stored text in both directions. Writes end in the same
 * row statement, run either in an operation of its own or inside the caller's, so that it can
 * share the fate of another write. The small builders make the records for links that are settled,
 * leaving the retry fields empty.
 */
#include "archive_record_service/archive_email_links.h"

#include "db/rows.h"

#include <array>
#include <string_view>
#include <utility>

namespace kvr::archive_record_service {
namespace {

// These texts are what the rows hold. Changing one makes rows with the former text unknown to
// outcome_of, and kept_links_of_email then skips them. A new outcome needs a pair here and a
// larger array size.
constexpr std::array<std::pair<LinkOutcome, std::string_view>, 5> kOutcomes = {{
    {LinkOutcome::Saved, "saved"},
    {LinkOutcome::Final, "final"},
    {LinkOutcome::Retry, "retry"},
    {LinkOutcome::GivenUp, "given_up"},
    {LinkOutcome::Before, "before"},
}};

std::string_view outcome_text(LinkOutcome o) {
  for (const auto& [v, t] : kOutcomes)
    if (v == o) return t;
  // An outcome without a pair is stored as one to be tried again, so the link is not given up by
  // accident.
  return "retry";
}

// Matches the exact text; anything else answers nullopt and leaves the decision to the caller.
std::optional<LinkOutcome> outcome_of(std::string_view text) {
  for (const auto& [v, t] : kOutcomes)
    if (t == text) return v;
  return std::nullopt;
}

}  // namespace

// A mail without kept links gives an empty list. The query sets no order, so callers should look
// links up by url and not by position.
StoreResult<std::vector<KeptLink>> kept_links_of_email(const std::string& email_record_id) {
  return run_store_operation("查询链接下载结果失败: ",
                             [&](Connection& conn) -> std::expected<std::vector<KeptLink>, std::string> {
    auto st = conn.prepare(
        "SELECT link_url, outcome, local_path, failure_text, failed_tries, first_failed_at, last_tried_at "
        "FROM archive_email_links WHERE email_record_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, email_record_id); !b) return std::unexpected(b.error());
    std::vector<KeptLink> out;
    while (true) {
      // A step answers an error, false at the end of the rows, or true with a row to read; the
      // three cases are told apart in this order.
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto url = db::read_required_text(*st, 0);
      auto outcome = db::read_required_text(*st, 1);
      auto path = db::read_optional_text(*st, 2);
      auto failure = db::read_optional_text(*st, 3);
      // A column that cannot be read fails the whole call, so a partial list is never taken for
      // the full one. Only an unknown outcome, tested afterwards, drops a single row.
      if (!url) return std::unexpected(url.error());
      if (!outcome) return std::unexpected(outcome.error());
      if (!path) return std::unexpected(path.error());
      if (!failure) return std::unexpected(failure.error());
      auto o = outcome_of(*outcome);
      if (!o) continue;  // a value of a later build: as if nothing were kept
      KeptLink k;
      k.url = std::move(*url);
      k.outcome = *o;
      k.local_path = std::move(*path);
      k.failure_text = std::move(*failure);
      // A NULL count reads as 0 tries, while NULL times stay absent and are not turned into the
      // epoch.
      k.failed_tries = st->column_int64(4).value_or(0);
      k.first_failed_at = st->column_int64(5);
      k.last_tried_at = st->column_int64(6);
      out.push_back(std::move(k));
    }
    return out;
  });
}

// The whole row is replaced, not merged. A link kept with 3 failed tries and then written through
// saved_link ends with 0 tries and NULL times, so a caller counting further tries must carry the
// earlier values over in the record.
std::expected<void, std::string> keep_link_outcome_row(Connection& conn, const std::string& email_record_id,
                                                       const KeptLink& link) {
  return conn.execute(
      "INSERT OR REPLACE INTO archive_email_links (email_record_id, link_url, outcome, local_path, failure_text, "
      "failed_tries, first_failed_at, last_tried_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      email_record_id, link.url, std::string(outcome_text(link.outcome)), link.local_path, link.failure_text,
      link.failed_tries, link.first_failed_at, link.last_tried_at);
}

// For a write that stands alone; a caller already in an operation uses the row function on its own
// connection.
StoreResult<void> keep_link_outcome(const std::string& email_record_id, const KeptLink& link) {
  return run_store_operation("保存链接下载结果失败: ", [&](Connection& conn) -> std::expected<void, std::string> {
    return keep_link_outcome_row(conn, email_record_id, link);
  });
}

// The tries stay 0 and the failure text and times stay absent, so storing this record wipes the
// traces of earlier failures.
KeptLink saved_link(std::string url, std::optional<std::string> local_path) {
  KeptLink k;
  k.url = std::move(url);
  k.outcome = LinkOutcome::Saved;
  k.local_path = std::move(local_path);
  return k;
}

// Only the reason is kept: no tries or times, since nothing is scheduled from a final failure.
KeptLink final_link(std::string url, std::string failure) {
  KeptLink k;
  k.url = std::move(url);
  k.outcome = LinkOutcome::Final;
  k.failure_text = std::move(failure);
  return k;
}

StoreResult<void> keep_link_file(const std::string& email_record_id, const std::string& url,
                                 const std::string& local_path) {
  return keep_link_outcome(email_record_id, saved_link(url, local_path));
}

}  // namespace kvr::archive_record_service
