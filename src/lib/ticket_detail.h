// The detail of one stored ticket as the page's ticket view shows it.
#pragma once

#include "db/rows.h"
#include "util/sqlite.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace kvr::lib {

// The live ticket's fields and its per-type `details` (keys sorted), read on
// the caller's transaction. A missing or soft-deleted ticket fails with
// "Invalid parameter name: 票据不存在"; a missing typed row gives `{}`.
db::RowResult<nlohmann::ordered_json> build_ticket_detail(util::sqlite::Connection& conn,
                                                          std::string_view ticket_record_id);

// The seven railway keys read from a train ticket's recognised text.
nlohmann::ordered_json railway_details(const db::OptText& ocr_content);

}  // namespace kvr::lib
