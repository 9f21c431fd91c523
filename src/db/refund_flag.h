// Whether a ticket's refund flag says the ticket was refunded: the one test
// of the trips (a refunded train is in no trip), the warehouse refresh (it
// gives no activity) and every answer (it is in no total), in C++ and in SQL.
//
// The flag holds the words the program itself writes (baidu_ocr's
// detect_train_refund_status and normalize_refund_flag): 退票, 差额退票,
// 全额退票 and 已退票 (what 1, yes and true become) are refunds; 正常 (0,
// false, 非退票), an empty flag and the changes (改签, 改签票, 始发改签) are
// not, since a changed ticket is still travelled. A word added to the writers
// is added to the list here, and both spellings follow.
#pragma once

#include "db/trimmed_sql.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

// The refund words, each handed to FIRST or NEXT in turn (X-macro), so the
// C++ list and the SQL list are spelt from the one list.
#define KVR_REFUNDED_FLAG_WORDS(FIRST, NEXT) FIRST("退票") NEXT("差额退票") NEXT("全额退票") NEXT("已退票")

#define KVR_REFUND_SQL_FIRST_(w) "'" w "'"
#define KVR_REFUND_SQL_NEXT_(w) ", '" w "'"
// The SQL list of the refund words: ('退票', '差额退票', ...), constants only.
#define KVR_REFUNDED_FLAGS_SQL "(" KVR_REFUNDED_FLAG_WORDS(KVR_REFUND_SQL_FIRST_, KVR_REFUND_SQL_NEXT_) ")"

// A condition true for a row whose flag `column` (a column name written in
// the code, never input) is not a refund: NULL, blank or any other word. The
// flag is trimmed as util::text::trim trims it.
#define KVR_NOT_REFUNDED_SQL(column) \
  "(" column " IS NULL OR " KVR_TRIMMED_SQL(column) " NOT IN " KVR_REFUNDED_FLAGS_SQL ")"

// A condition true for a warehouse fact row `alias` (a table name or alias
// written in the code) that is money spent: every line but a train, and a
// train whose flag is no refund. Every total and count over the fact rows
// takes it, so that they leave out what the trips leave out.
#define KVR_FACT_SPENT_SQL(alias) "(" alias ".line_type IS NOT 'train' OR " KVR_NOT_REFUNDED_SQL(alias ".refund_flag") ")"

namespace kvr::db {

#define KVR_REFUND_CPP_WORD_(w) std::string_view{w},
inline constexpr std::array kRefundedFlagWords{KVR_REFUNDED_FLAG_WORDS(KVR_REFUND_CPP_WORD_, KVR_REFUND_CPP_WORD_)};
#undef KVR_REFUND_CPP_WORD_

// True when the flag, trimmed, is one of the refund words.
inline bool is_refunded_flag(std::string_view flag) {
  const std::string_view t = util::text::trim(flag);
  return std::ranges::find(kRefundedFlagWords, t) != kRefundedFlagWords.end();
}

// A flag that may be absent (a NULL column): absent is no refund. A template
// so that a text is never taken for an optional one.
template <class Flag>
  requires std::same_as<Flag, std::optional<std::string>>
inline bool is_refunded_flag(const Flag& flag) {
  return flag && is_refunded_flag(std::string_view(*flag));
}

// The fact row's side of KVR_FACT_SPENT_SQL: a train line whose flag reads
// refunded.
template <class Flag>
inline bool is_refunded_fact_line(std::string_view line_type, const Flag& flag) {
  return line_type == "train" && is_refunded_flag(flag);
}

}  // namespace kvr::db
