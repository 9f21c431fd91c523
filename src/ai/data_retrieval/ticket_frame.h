// What the per-type retrieval queries share: reading rows as texts, the date
// filter with its OCR second chance, and the run with the range before the cap.
#pragma once

#include "ai/data_retrieval/ticket_queries.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::data_retrieval::frame {

using TextRow = std::vector<std::optional<std::string>>;
using Range = std::pair<std::string, std::string>;

struct Member {
  // "SELECT ... FROM ... WHERE at.deleted_at IS NULL AND <type restriction>"
  // (a leading WITH is allowed); no parameters.
  std::string_view select;
  // " AND ..." over ?1 (start) and ?2 (end): a condition every row that can
  // pass `keep` meets, so the database skips the others.
  std::string_view range_condition;
  std::string_view order_by;  // " ORDER BY ..."
  std::size_t columns = 0;
  std::size_t cap = 100;
  std::function<bool(const TextRow&, const Range&)> keep;  // the date filter
  std::function<nlohmann::json(const TextRow&)> build;     // the row object
};

// Runs a member: the first three columns are required text, the others
// optional text; a row with another storage class or invalid UTF-8 is
// skipped; a step error ends the list with the rows so far.
QueryOutcome run(Connection& conn, const Member& member, const RetrievalSlots& slots);

// start <= d <= end as bytes.
bool in_range(std::string_view d, const Range& range);
// The OCR second chance: the first date of the OCR text is in the range.
bool ocr_in_range(const std::optional<std::string>& ocr, const Range& range);
// A string, or null when absent.
nlohmann::json text(const std::optional<std::string>& value);
// The parsed value when the column is absent, else null.
nlohmann::json extracted(const std::optional<std::string>& column, const std::optional<std::string>& parsed);

}  // namespace kvr::ai::data_retrieval::frame
