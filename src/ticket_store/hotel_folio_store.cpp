/*
 * Prepares a hotel folio for storage and writes it, reusing the ticket record's existing row when
 * there is one. save_hotel_folio works on a copy in a fixed order: dates, then total, then content
 * hash, because the hash covers the other two. The finished values go into run_store_operation,
 * where save_folio_row decides between an insert and an overwrite. saved_folio_content_hash goes
 * through the same preparation without touching the database, so its result can be compared with a
 * stored hash. The statement helpers write what they are handed, so the preparation has to come
 * first.
 */
#include "ticket_store/hotel_folio_store.h"

#include "date_utils/date_utils.h"
#include "hotel_stay/stay_text.h"
#include "logger/logger.h"
#include "util/crypto.h"
#include "util/json_reader.h"
#include "util/number.h"
#include "util/text.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace kvr::ticket_store {

// The type_identity argument carries no data; it just selects this overload for FolioChargeRow.
// The strings are the keys looked up in charges_json, so renaming one changes which stored lists
// can be read.
constexpr auto json_record(std::type_identity<FolioChargeRow>) {
  using namespace util::json;
  return record<FolioChargeRow>("FolioChargeRow", field("description", &FolioChargeRow::description),
                                field("amount", &FolioChargeRow::amount));
}

namespace {

using archive_record_service::run_store_operation;

// Lines whose description names one of these are payments, not consumption.
constexpr std::array<std::string_view, 14> kNonConsumptionKeywords = {"非银行", "银联卡", "支付宝", "微信支付", "微信",
                                                                      "支付",   "退款",   "押金",   "预授权",   "卡",
                                                                      "bank",   "card",   "alipay", "wechat"};

// The amount text without "," "¥" "￥", trimmed.
std::string strip_amount_marks(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ',') {
      ++i;
    } else if (text.substr(i, 2) == "\u00a5") {
      i += 2;
    } else if (text.substr(i, 3) == "\uffe5") {
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return std::string(util::text::trim(out));
}

db::RowResult<SavedFolio> overwrite_existing(Connection& conn, const HotelFolio& existing, const HotelFolio& values) {
  // Restoring and updating are separate statements because update_hotel_folio leaves deleted_at
  // alone; without the restore, a soft-deleted row would get the new values and stay hidden. The
  // row keeps its folio_id, so references to it still hold.
  std::string id = existing.folio_id.value_or(std::string());
  if (existing.deleted_at)
    if (auto r = restore_hotel_folio(conn, id); !r) return std::unexpected(r.error());
  if (auto r = update_hotel_folio(conn, id, values); !r) return std::unexpected(r.error());
  return SavedFolio{id, false};
}

db::RowResult<SavedFolio> save_folio_row(Connection& conn, const HotelFolio& values) {
  // Soft-deleted rows are included because such a row still occupies the ticket record's key, and
  // a plain insert would collide with it.
  auto existing = get_hotel_folio_by_ticket_record_id_including_deleted(conn, values.ticket_record_id);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return overwrite_existing(conn, **existing, values);

  std::string id = archive_record_service::new_record_id();
  auto inserted = conn.execute(
      "INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name, guest_name, room_number, check_in_date, "
      "check_out_date, folio_number, total_amount, currency, charges_json, content_hash) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      id, values.ticket_record_id, values.hotel_name, values.guest_name, values.room_number, values.check_in_date,
      values.check_out_date, values.folio_number, values.total_amount, values.currency, values.charges_json,
      values.content_hash);
  if (inserted) return SavedFolio{id, true};
  // The error code must be read before another statement runs on this connection and replaces it.
  // The mask reduces an extended code to its primary one: 2067 (unique constraint) & 0xff is 19,
  // SQLITE_CONSTRAINT. The message then tells a clash on the ticket key from other constraint
  // failures.
  bool ticket_key_clash = (sqlite3_errcode(conn.raw()) & 0xff) == SQLITE_CONSTRAINT &&
                          inserted.error().find("ticket_record_id") != std::string::npos;
  if (!ticket_key_clash) return std::unexpected(inserted.error());
  auto again = get_hotel_folio_by_ticket_record_id_including_deleted(conn, values.ticket_record_id);
  if (!again) return std::unexpected(again.error());
  // With no row to overwrite after all, the insert's own error is the one reported.
  if (!*again) return std::unexpected(inserted.error());
  return overwrite_existing(conn, **again, values);
}

}  // namespace

std::optional<double> parse_amount_number(std::string_view text) { return util::parse_decimal(text); }

double sum_folio_charges(const std::optional<std::string>& charges_json) {
  if (!charges_json) return 0.0;
  std::string_view text = util::text::trim(*charges_json);
  if (text.empty()) return 0.0;
  // The list is read as a whole, so a failure to read it gives 0 rather than a partial sum.
  auto rows = util::json::read<std::vector<FolioChargeRow>>(text);
  if (!rows) return 0.0;

  // Built once, on the first call that gets this far; initialisation of a local static is
  // thread-safe. The keywords are lowercased like the descriptions, so "Bank" and "BANK" both
  // match.
  static const std::vector<std::string> keywords = [] {
    std::vector<std::string> k;
    for (auto w : kNonConsumptionKeywords) k.push_back(util::text::to_lower(w));
    return k;
  }();
  double sum = 0.0;
  for (const auto& row : *rows) {
    std::string description = util::text::to_lower(row.description.value_or(std::string()));
    bool payment = false;
    // Matching is by substring, so "支付" alone already covers "微信支付". For 房费 "1,200.00", 早餐 "¥88"
    // and 支付宝 "-1288" the third line is skipped and the sum is 1288.
    for (const auto& k : keywords)
      if (description.find(k) != std::string::npos) payment = true;
    if (payment || !row.amount) continue;
    // An amount that doesn't parse is left out without spoiling the rest of the sum. Negative
    // consumption lines do count and lower it.
    if (auto v = parse_amount_number(strip_amount_marks(*row.amount))) sum += *v;
  }
  return sum;
}

bool total_amount_needs_backfill(const std::optional<std::string>& total_amount) {
  if (!total_amount) return true;
  std::string_view trimmed = util::text::trim(*total_amount);
  if (trimmed.empty()) return true;
  auto v = parse_amount_number(strip_amount_marks(trimmed));
  // fabs keeps a real negative total such as "-5" from being replaced, while "¥0.00" counts as
  // missing.
  return !v || std::fabs(*v) < 0.01;
}

std::optional<std::string> backfilled_total_amount(const HotelFolio& folio) {
  // A usable total is returned as written, currency marks included. A filled one, such as
  // "1288.00", no longer needs filling, so applying this function twice gives the same result as
  // once.
  if (!total_amount_needs_backfill(folio.total_amount)) return folio.total_amount;
  double s = sum_folio_charges(folio.charges_json);
  if (s > 0.01) return fmt::format("{:.2f}", s);
  return folio.total_amount;
}

std::string compute_folio_content_hash(const HotelFolio& folio) {
  auto part = [](const std::optional<std::string>& v) -> std::string_view { return v ? std::string_view(*v) : ""; };
  std::string total = backfilled_total_amount(folio).value_or(std::string());
  // Field order and separator are part of the hash: changing either makes new hashes differ from
  // stored ones. Absent and empty values hash alike, and neither the ticket record nor the
  // currency takes part.
  std::string canonical = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", part(folio.hotel_name), part(folio.folio_number),
                                      part(folio.guest_name), part(folio.room_number), part(folio.check_in_date),
                                      part(folio.check_out_date), total, part(folio.charges_json));
  return util::sha256_hex(canonical);
}

void normalize_folio_dates(HotelFolio& folio) {
  if (folio.check_in_date)
    folio.check_in_date = date_utils::normalize_date(*folio.check_in_date, date_utils::ShortDateHint::DayFirst);
  if (folio.check_out_date)
    folio.check_out_date = date_utils::normalize_date(*folio.check_out_date, date_utils::ShortDateHint::DayFirst);
}

std::string saved_folio_content_hash(const HotelFolio& folio) {
  // The copy keeps the caller's dates as they were.
  HotelFolio values = folio;
  normalize_folio_dates(values);
  return compute_folio_content_hash(values);
}

archive_record_service::StoreResult<SavedFolio> save_hotel_folio(const HotelFolio& folio) {
  if (!db::database_manager()) return std::unexpected(std::string(archive_record_service::kDatabaseNotInitialized));
  // Everything but the statements is prepared before the lock is taken.
  HotelFolio values = folio;
  normalize_folio_dates(values);
  // Kept so that the log entry is written just when the back-fill changed the total.
  const std::optional<std::string> original_total = values.total_amount;
  values.total_amount = backfilled_total_amount(values);
  if (values.total_amount != original_total)
    logger::info(fmt::format("[酒店水单-总价回填] ticket_record_id={} 原价={} 明细加总回填为 {}",
                             values.ticket_record_id, hotel_stay::debug_optional_text(original_total),
                             hotel_stay::debug_optional_text(values.total_amount)));
  values.content_hash = compute_folio_content_hash(values);

  return run_store_operation("保存酒店水单失败: ", [&](Connection& conn) { return save_folio_row(conn, values); });
}

db::RowResult<void> update_hotel_folio(Connection& conn, std::string_view folio_id, const HotelFolio& f) {
  // content_hash is stored as passed, not recomputed, so the caller must set it after its last
  // change to the other fields.
  return conn.execute(
      "UPDATE hotel_folios SET ticket_record_id = ?1, hotel_name = ?2, guest_name = ?3, room_number = ?4, "
      "check_in_date = ?5, check_out_date = ?6, folio_number = ?7, total_amount = ?8, currency = ?9, "
      "charges_json = ?10, content_hash = ?11, updated_at = CURRENT_TIMESTAMP WHERE folio_id = ?12",
      f.ticket_record_id, f.hotel_name, f.guest_name, f.room_number, f.check_in_date, f.check_out_date, f.folio_number,
      f.total_amount, f.currency, f.charges_json, f.content_hash, folio_id);
}

db::RowResult<void> restore_hotel_folio(Connection& conn, std::string_view folio_id) {
  return conn.execute("UPDATE hotel_folios SET deleted_at = NULL WHERE folio_id = ?1", folio_id);
}

}  // namespace kvr::ticket_store
