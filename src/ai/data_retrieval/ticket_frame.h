// What the fixed retrieval queries share: reading rows as texts, the date
// filter with its OCR second chance, the run with the range before the cap,
// and the statement pieces with bound text parameters of the scene queries.
#pragma once

#include "ai/data_retrieval/ticket_queries.h"

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::data_retrieval::frame {

using TextRow = std::vector<std::optional<std::string>>;
using Range = std::pair<std::string, std::string>;

struct Member {
  std::string select;  // "SELECT <columns>" (a leading WITH allowed); no parameters
  std::string from;    // " FROM archive_tickets at LEFT JOIN ..."; no WHERE
  // The stored ticket types listed (live tickets only).
  std::vector<std::string_view> types;
  // The typed date column of the shape most members share: with a range,
  // rows need the column set and either the column in the range or an OCR
  // text that may hold a date in it (see ocr_date_candidate). When empty,
  // `range_condition` is used instead.
  std::string_view date_column;
  // " AND ..." without parameters: a condition every row that can pass
  // `keep` meets, so the database skips the others.
  std::string_view range_condition;
  // Newest first by this key, ties by creation time and row (see run);
  // empty: newest archived first.
  std::string_view order_key;
  std::size_t columns = 0;
  std::size_t cap = 100;
  std::function<bool(const TextRow&, const Range&)> keep;  // the date filter
  std::function<nlohmann::json(const TextRow&)> build;     // the row object
};

// "('a', 'b')": the values as SQL text literals.
std::string text_list(const std::vector<std::string_view>& values);

// A condition on at.ocr_content that holds for every OCR text whose first
// date (match_first_pattern) lies in `range`, with its text parameters from
// ?3 on; "at.ocr_content IS NOT NULL" without parameters when the range
// allows no narrower test.
struct OcrCandidate {
  std::string condition;
  std::vector<std::string> params;
};
OcrCandidate ocr_date_candidate(const Range& range);

// Runs a member: the first three columns are required text, the others
// optional text; a row with another storage class or invalid UTF-8 is
// skipped; a step error ends the list with the rows so far.
QueryOutcome run(Connection& conn, const Member& member, const RetrievalSlots& slots);

// Reads row.size() columns from `first` on as texts: the first `required`
// must be TEXT, the others TEXT or NULL, all valid UTF-8; false otherwise
// (the row is then skipped by the caller).
bool read_text_row(const util::sqlite::Statement& st, TextRow& row, std::size_t required, int first = 0);

// A statement being assembled and its text parameters, bound in order.
struct Sql {
  std::string text;
  std::vector<std::string> params;
};
// Appends `lead` + one "?" per value joined by "," + ")" and the values.
void append_in(Sql& sql, std::string_view lead, const std::vector<std::string>& values);
// The ticket-type condition on `at.ticket_type`: with codes, IN the stored
// forms of the codes; without, NOT IN the ride-hailing forms when
// `exclude_ride_hailing` is set, else nothing.
void append_ticket_types(Sql& sql, const std::vector<std::string>& codes, bool exclude_ride_hailing);
// Prepares ("Prepare failed: " + error) and binds every parameter as text
// (`run_prefix` + error).
std::expected<util::sqlite::Statement, std::string> start(Connection& conn, const Sql& sql,
                                                         std::string_view run_prefix);
// The archiving-time bounds of a range's days: "<start> 00:00:00" and
// "<end> 23:59:59", so the last day counts whole.
std::string day_start(std::string_view date);
std::string day_end(std::string_view date);

// start <= d <= end as bytes.
bool in_range(std::string_view d, const Range& range);
// The OCR second chance: the first date of the OCR text is in the range.
bool ocr_in_range(const std::optional<std::string>& ocr, const Range& range);
// A string, or null when absent.
nlohmann::json text(const std::optional<std::string>& value);
// The parsed value when the column is absent, else null.
nlohmann::json extracted(const std::optional<std::string>& column, const std::optional<std::string>& parsed);

}  // namespace kvr::ai::data_retrieval::frame
