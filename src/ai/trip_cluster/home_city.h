// The user's home city (常住地), the place normaliser and the train refund
// test that the whole of trip clustering shares, and the home-city paragraph
// of language-model prompts.
#pragma once

#include "util/sqlite.h"
#include "util/sqlite_stamp.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kvr::ai::trip_cluster {

// The canonical city of a station or city text; empty for blank input, the
// trimmed text itself when no table knows it.
std::string normalize_place_to_city(std::string_view place);

// True when both texts normalise to the same non-empty city: the one city
// comparison of the trips, the statistics and the warehouse reads.
bool is_same_city(std::string_view a, std::string_view b);

// True when the live train ticket's refund flag reads refunded
// (db::is_refunded_flag). Never fails.
bool is_train_ticket_refunded(util::sqlite::Connection& conn, std::string_view ticket_record_id);

// While one lives on this thread, is_train_ticket_refunded reads each ticket's
// train row on `conn` once and reuses the answer: a clustering run asks for
// every train up to four times and writes no train tickets. Scopes nest.
class TrainRefundMemo {
 public:
  explicit TrainRefundMemo(util::sqlite::Connection& conn);
  ~TrainRefundMemo();
  TrainRefundMemo(const TrainRefundMemo&) = delete;
  TrainRefundMemo& operator=(const TrainRefundMemo&) = delete;

 private:
  friend bool is_train_ticket_refunded(util::sqlite::Connection&, std::string_view);
  util::sqlite::Connection* conn_;
  TrainRefundMemo* outer_;
  std::unordered_map<std::string, bool> rows_;
};

// The city where the traveller sleeps when not in a hotel: the one with the
// most nights there, walked day by day from the warehouse's trains (refunded
// ones left out), flights, rides and meals and the live hotel stays; more
// transport mentions, then the name, break a tie. Trains, rides and a day
// trip's city gather many mentions a day, so mentions alone would hand the
// home to the city of the day trips; a night says where the traveller lives.
// A night counts for no city in a hotel, on a leg that arrives after
// midnight or on a day whose city is not known; any other night counts only
// when what next says where the traveller is (a day with a leg or ride, a
// hotel night) begins in its city, so a way back not on file or a way out
// by car moves nothing. Nor does the night beside a stay (the night before
// its first or after its last) count for the stay's own city: a stay known
// from its invoice alone is dated to the invoice's day and the night before,
// though the invoice may cover the night beside it, and a visitor sleeping on
// in his hotel's city is not at home; a hotel night at home costs the home
// those two nights only.
// With no such night, the city named at least twice (when any is) with the
// fewest hotel stays, then the most mentions; none when no transport
// activity names a city. On the caller's connection; an answer is reused
// while the connection's data stamp (util/sqlite_stamp.h) is unchanged, so
// repeated calls cost two pragmas.
std::expected<std::optional<std::string>, std::string> identify_home_city(util::sqlite::Connection& conn);

// Keeps an answer that identify_home_city cached under `before` as the answer
// under `after`: for a caller that held the connection alone from `before` to
// `after` and changed only tables the home city does not read. Does nothing
// unless both stamps are of one connection and its data_version and schema
// version did not move (no other connection committed in between).
void keep_home_city_across(const util::sqlite::DataStamp& before, const util::sqlite::DataStamp& after);

// "【用户背景】常住地（出发/返程基准）：<city>\n说明：..." or empty text. Never fails.
std::string home_city_context_line(util::sqlite::Connection& conn);

// home_city_context_line on the shared connection in one transaction; empty
// text without a database or on any failure.
std::string load_home_city_context_line();

}  // namespace kvr::ai::trip_cluster
