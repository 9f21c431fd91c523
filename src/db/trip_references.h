// Which stored texts name a trip cluster. A re-clustering replaces every
// live trip with new rows and soft-deletes the old ones; an old row may be
// removed only while nothing the user keeps names its id. What names one is
// recorded here when it is written (a conversation message, a plan's log
// entry), so that the removal asks one indexed question per trip and never
// reads the texts themselves.
#pragma once

#include "util/sqlite.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::db {

// The table of references: (cluster_id, holder), keyed by the trip first.
inline constexpr std::string_view kTripReferencesTable = "trip_cluster_references";

// The words of `text` shaped as the ids this program gives trips (UUID text:
// 8-4-4-4-12 hexadecimal digits, not inside a longer run of letters, digits
// or hyphens), each once, in order of first appearance.
inline std::vector<std::string> trip_id_words(std::string_view text);

// Records that `holder` (a table name, '/', the row's id) names every trip
// whose id is a word of one of `texts` and that has a row in trip_clusters,
// live or not. Recording twice is harmless. The database error otherwise.
inline std::expected<void, std::string> record_trip_references(util::sqlite::Connection& conn,
                                                               std::string_view holder,
                                                               const std::vector<std::string_view>& texts);

// "conversation_messages/<id>", "intent_query_log/<id>": the holders' names.
inline std::string trip_reference_holder(std::string_view table, std::string_view row_id);

// ---- Definitions (small enough to live in this header).


namespace trip_references_detail {

inline bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

inline bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True when text[at, at + 36) is shaped as a trip id.
inline bool is_trip_id_at(std::string_view text, std::size_t at) {
  static constexpr std::array<std::size_t, 4> kHyphens = {8, 13, 18, 23};
  for (std::size_t k = 0; k < 36; ++k) {
    const char c = text[at + k];
    const bool hyphen = std::find(kHyphens.begin(), kHyphens.end(), k) != kHyphens.end();
    if (hyphen ? c != '-' : !is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace trip_references_detail

inline std::vector<std::string> trip_id_words(std::string_view text) {
  using namespace trip_references_detail;
  std::vector<std::string> out;
  constexpr std::size_t kLength = 36;
  std::size_t i = 0;
  while (i + kLength <= text.size()) {
    // Only the start of a word can start an id.
    if (!is_hex_digit(text[i]) || (i > 0 && is_word_char(text[i - 1]))) {
      ++i;
      continue;
    }
    if (is_trip_id_at(text, i) && (i + kLength == text.size() || !is_word_char(text[i + kLength]))) {
      std::string id(text.substr(i, kLength));
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
      i += kLength;
      continue;
    }
    // Skip the rest of this word.
    while (i < text.size() && is_word_char(text[i])) ++i;
  }
  return out;
}

inline std::expected<void, std::string> record_trip_references(util::sqlite::Connection& conn,
                                                               std::string_view holder,
                                                               const std::vector<std::string_view>& texts) {
  std::vector<std::string> ids;
  for (std::string_view t : texts)
    for (auto& id : trip_id_words(t))
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  if (ids.empty()) return {};
  auto st = conn.prepare(fmt::format(
      "INSERT OR IGNORE INTO {} (cluster_id, holder) SELECT cluster_id, ?2 FROM trip_clusters WHERE cluster_id = ?1",
      kTripReferencesTable));
  if (!st) return std::unexpected(st.error());
  for (const auto& id : ids) {
    st->reset();
    if (auto b = st->bind_all(id, holder); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
  }
  return {};
}

inline std::string trip_reference_holder(std::string_view table, std::string_view row_id) {
  return fmt::format("{}/{}", table, row_id);
}

}  // namespace kvr::db
