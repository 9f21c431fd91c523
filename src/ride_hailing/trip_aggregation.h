// Puts one saved ride-hailing itinerary, and the unlinked invoice of the same
// date and amount when there is one, into a ride-hailing trip (found again
// through the itinerary, else created), with link rows and id lists. A chain
// of short transactions; runs for one process are serialised, so two saves
// can never create two trips for one itinerary or link one invoice twice.
#pragma once

#include "ride_hailing/trip_store.h"

namespace kvr::ride_hailing {

// The trip id, none when the itinerary has no usable date or amount, or an
// error ("数据库未初始化", "行程单不存在: <id>", "查询行程单失败: ", ...).
Result<std::optional<std::string>> aggregate_ride_hailing_trips(std::string_view itinerary_id);

// Comparison keys: date with "/", 年, 月 as "-" and 日 removed; amount
// without ¥, ￥ and ",". Both trimmed.
std::string normalize_match_date(const OptText& text);
std::string normalize_match_amount(const OptText& text);

}  // namespace kvr::ride_hailing
