// Duplicate hotel folios on request from the page: sets of live folios whose
// seven identifying fields are equal, the folio of each set that stays live
// (the earliest created), the check within one stay, the detection over all
// folios and the automatic removal that points stays at the survivor.
#pragma once

#include "db/rows.h"
#include "util/sqlite.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ticket_dedup {

using util::sqlite::Connection;
using HotelFolio = db::HotelFolioRow;
using OptText = std::optional<std::string>;
template <class T>
using Result = std::expected<T, std::string>;

struct DuplicateFolioEntry {
  std::string folio_id;
  std::string ticket_record_id;
  OptText hotel_name, guest_name, room_number, check_in_date, check_out_date, folio_number, total_amount, created_at;
};

struct DuplicateFolioGroup {
  std::vector<DuplicateFolioEntry> duplicate_folios;
  std::string keep_folio_id;
  std::uint64_t removed_count = 0;
};

// The folio-id lists of every set of 2+ live folios equal in the seven
// identifying fields (database grouping: NULL and '' differ). Caller's transaction.
Result<std::vector<std::vector<std::string>>> find_duplicate_folio_groups(Connection& conn);

DuplicateFolioEntry make_duplicate_folio_entry(const HotelFolio& folio);
// The earliest created member (stable; absent created_at first); "" when empty.
std::string survivor_folio_id(const std::vector<DuplicateFolioEntry>& members);
// A compact JSON array of the groups.
nlohmann::ordered_json to_json(const std::vector<DuplicateFolioGroup>& groups);

// The sets among one stay's live folios (absent and empty values equal here).
// Errors: "数据库未初始化", "检测住宿重复水单失败: " + cause.
Result<std::vector<DuplicateFolioGroup>> check_duplicate_folios_in_stay(std::string_view stay_id);
// Every set over all live folios. Errors: "数据库未初始化", "检测重复水单失败: ".
Result<std::vector<DuplicateFolioGroup>> detect_duplicate_folios();
// Soft-deletes all but the survivor of every set (each with its folio ticket,
// as the other clean-ups do) and points the stays that listed a removed folio
// at the survivor: (removed, stays rewritten).
// Errors: "数据库未初始化", "自动去重水单失败: " + cause (nothing persists).
Result<std::pair<std::uint64_t, std::uint64_t>> auto_deduplicate_folios();

}  // namespace kvr::ticket_dedup
