// The time expression of a question as a short text for the router's time
// slot (no dates are computed here).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvr::ai::query {

// Over the lower-cased question, the first of an ordered list of patterns
// that matches decides: ISO date range, 上个月5号, 昨天下午, quarter ranges
// and quarters (written "Q2"), 今年一季度, 本季度, a period phrase as written
// (period_phrase.h: 去年3月至5月, 今年3月以来, 4月15日 ...), 2024年3月, 2024年, 3月
// ("份" dropped), 第二季度, 今年, 本月, 本周, 今天, 过去3个月, 近7天.
// None when nothing matches.
std::optional<std::string> extract_time_slot(std::string_view lowered);

}  // namespace kvr::ai::query
