/*
 * Stores an invoice or itinerary in one store operation and, once that has succeeded, starts the
 * trip work. A saved itinerary goes straight to the aggregation by its row id; a saved invoice is
 * first scored against stored itineraries, and the best one's id is handed on. The aggregation
 * takes its own mutex before the connection lock, so it must be started outside the store
 * operation, as both public save functions do. Its result is dropped, which keeps a failed match
 * from turning a completed save into an error.
 */
#include "ride_hailing/ride_hailing_saving.h"

#include "archive_record_service/store_operation.h"
#include "archive_record_service/ticket_readers.h"
#include "date_utils/date_utils.h"
#include "db/invoice_identity.h"
#include "hotel_stay/stay_text.h"
#include "ride_hailing/trip_aggregation.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kvr::ride_hailing {

namespace {

namespace ars = archive_record_service;

// An absent value and a blank one both become the empty string, so callers need a single empty()
// test.
std::string trimmed(const OptText& v) { return std::string(util::text::trim(v.value_or(""))); }

// The insert and the update both fill invoice_code_number through this function, so the column's
// keys are built alike whichever way a row was written.
std::string code_key(const RideHailingInvoice& inv) { return db::invoice_code_key(inv.invoice_code, inv.invoice_number); }

// SQLite names the column in its message, as in "UNIQUE constraint failed:
// ride_hailing_invoices.ticket_record_id". Both parts must be present, so another kind of error
// that mentions the column does not start the update path.
bool is_constraint_error(std::string_view error, std::string_view column) {
  return error.find("constraint failed") != std::string_view::npos && error.find(column) != std::string_view::npos;
}

// Overwrites the parsed columns outright, without merging them with what the row held.
// ticket_record_id is not in the SET list, so the row stays with its ticket record. The arguments
// follow the placeholder numbers, with the row id last as ?19; a new column must shift both.
Result<void> update_ride_hailing_invoice(Connection& conn, std::string_view id, const RideHailingInvoice& v) {
  return conn.execute(
      "UPDATE ride_hailing_invoices SET invoice_type = ?1, invoice_code = ?2, invoice_number = ?3, "
      "invoice_code_number = ?4, invoice_date = ?5, purchaser_name = ?6, purchaser_tax_id = ?7, "
      "purchaser_address_phone = ?8, purchaser_bank_account = ?9, seller_name = ?10, seller_tax_id = ?11, "
      "seller_address_phone = ?12, seller_bank_account = ?13, total_amount = ?14, total_amount_cn = ?15, "
      "subtotal_amount = ?16, remarks = ?17, items_json = ?18 WHERE invoice_id = ?19",
      v.invoice_type, v.invoice_code, v.invoice_number, code_key(v), v.invoice_date, v.purchaser_name,
      v.purchaser_tax_id, v.purchaser_address_phone, v.purchaser_bank_account, v.seller_name, v.seller_tax_id,
      v.seller_address_phone, v.seller_bank_account, v.total_amount, v.total_amount_cn, v.subtotal_amount, v.remarks,
      v.items_json, id);
}

// Works like the invoice update: ticket_record_id stays as it is, and the row id is the last
// argument, ?20.
Result<void> update_ride_hailing_itinerary(Connection& conn, std::string_view id, const RideHailingItinerary& v) {
  return conn.execute(
      "UPDATE ride_hailing_itineraries SET platform = ?1, passenger_name = ?2, phone = ?3, departure = ?4, "
      "destination = ?5, order_time = ?6, departure_time = ?7, arrival_time = ?8, car_type = ?9, license_plate = ?10, "
      "driver_name = ?11, distance = ?12, duration = ?13, total_amount = ?14, trips_json = ?15, apply_date = ?16, "
      "trip_start_date = ?17, trip_end_date = ?18, trip_count = ?19 WHERE itinerary_id = ?20",
      v.platform, v.passenger_name, v.phone, v.departure, v.destination, v.order_time, v.departure_time,
      v.arrival_time, v.car_type, v.license_plate, v.driver_name, v.distance, v.duration, v.total_amount, v.trips_json,
      v.apply_date, v.trip_start_date, v.trip_end_date, v.trip_count, id);
}

// Tries three routes in order: update the live row of the same invoice, insert a new row, or, when
// the insert hits a known unique constraint, update the row that caused it. The id returned is
// that of the row really written, which after an update is not a new one.
Result<SavedRow> save_invoice_row(Connection& conn, const RideHailingInvoice& v) {
  // The live row of the same invoice (trimmed code and number, see
  // db/invoice_identity.h) is updated, as the hotel save does: the code key
  // holds the stored, untrimmed parts, so blanks around a number would slip
  // past it and store the invoice twice. The row keeps its ticket record.
  auto live = db::find_same_live_invoice(conn, db::InvoiceTable::RideHailing, v.invoice_code, v.invoice_number,
                                         db::map_invoice_row);
  // Two levels are tested: the outer result says whether the query worked, the inner optional
  // whether a row was found.
  if (!live) return std::unexpected(live.error());
  if (*live) {
    std::string existing = (*live)->invoice_id.value_or("");
    if (auto u = update_ride_hailing_invoice(conn, existing, v); !u) return std::unexpected(u.error());
    return SavedRow{existing, false};
  }
  // The id is made here rather than by the database, so it can be returned without reading the row
  // back.
  std::string id = ars::new_record_id();
  auto ins = conn.execute(
      "INSERT INTO ride_hailing_invoices ( invoice_id, ticket_record_id, invoice_type, invoice_code, invoice_number, "
      "invoice_code_number, invoice_date, purchaser_name, purchaser_tax_id, purchaser_address_phone, "
      "purchaser_bank_account, seller_name, seller_tax_id, seller_address_phone, seller_bank_account, total_amount, "
      "total_amount_cn, subtotal_amount, remarks, items_json ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
      "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)",
      id, v.ticket_record_id, v.invoice_type, v.invoice_code, v.invoice_number, code_key(v), v.invoice_date,
      v.purchaser_name, v.purchaser_tax_id, v.purchaser_address_phone, v.purchaser_bank_account, v.seller_name,
      v.seller_tax_id, v.seller_address_phone, v.seller_bank_account, v.total_amount, v.total_amount_cn,
      v.subtotal_amount, v.remarks, v.items_json);
  if (ins) return SavedRow{id, true};
  const std::string& e = ins.error();
  // Reached when the ticket record already has an invoice row that the lookup above did not find,
  // for instance because its number was read as 123 before and is 124 now. That row then takes
  // over the new values, number included.
  if (is_constraint_error(e, "ticket_record_id")) {
    auto row = ars::load_ride_hailing_invoice_by_ticket_record_id(conn, v.ticket_record_id);
    if (!row) return std::unexpected(row.error());
    // A conflict without a row to update is reported as an error; the insert is not tried again.
    if (!*row) return std::unexpected(std::string("ticket_record_id 冲突但无法找到已有记录"));
    std::string existing = (*row)->invoice_id.value_or("");
    if (auto u = update_ride_hailing_invoice(conn, existing, v); !u) return std::unexpected(u.error());
    return SavedRow{existing, false};
  }
  if (is_constraint_error(e, "invoice_code_number")) {
    // The code and number together: 8-digit numbers repeat across codes.
    auto row = db::find_live_invoice_by_code_key(conn, db::InvoiceTable::RideHailing, v.invoice_code,
                                                 v.invoice_number, db::map_invoice_row);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("唯一约束冲突但无法找到已有记录"));
    std::string existing = (*row)->invoice_id.value_or("");
    if (auto u = update_ride_hailing_invoice(conn, existing, v); !u) return std::unexpected(u.error());
    return SavedRow{existing, false};
  }
  // Any other failure goes back with its text unchanged.
  return std::unexpected(e);
}

// Has no lookup by content: it inserts first and falls back to an update only when the ticket
// record already has an itinerary row. Two ticket records holding the same itinerary therefore
// give two rows.
Result<SavedRow> save_itinerary_row(Connection& conn, const RideHailingItinerary& v) {
  std::string id = ars::new_record_id();
  auto ins = conn.execute(
      "INSERT INTO ride_hailing_itineraries ( itinerary_id, ticket_record_id, platform, passenger_name, phone, "
      "departure, destination, order_time, departure_time, arrival_time, car_type, license_plate, driver_name, "
      "distance, duration, total_amount, trips_json, apply_date, trip_start_date, trip_end_date, trip_count ) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)",
      id, v.ticket_record_id, v.platform, v.passenger_name, v.phone, v.departure, v.destination, v.order_time,
      v.departure_time, v.arrival_time, v.car_type, v.license_plate, v.driver_name, v.distance, v.duration,
      v.total_amount, v.trips_json, v.apply_date, v.trip_start_date, v.trip_end_date, v.trip_count);
  if (ins) return SavedRow{id, true};
  // ticket_record_id is the one conflict handled here; other errors end the save.
  if (!is_constraint_error(ins.error(), "ticket_record_id")) return std::unexpected(ins.error());
  auto row = ars::load_ride_hailing_itinerary_by_ticket_record_id(conn, v.ticket_record_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("ticket_record_id 冲突但无法找到已有记录"));
  std::string existing = (*row)->itinerary_id.value_or("");
  if (auto u = update_ride_hailing_itinerary(conn, existing, v); !u) return std::unexpected(u.error());
  return SavedRow{existing, false};
}

// The words are searched for in a lower-cased seller name and are not lower-cased themselves, so
// Latin words must be entered in lower case.
struct PlatformKeywords {
  std::string_view platform;
  std::array<std::string_view, 4> words;
};
// Row order matters, because the first row with a hit wins: a seller name holding both "滴滴" and
// "花小猪" gives "滴滴".
constexpr std::array<PlatformKeywords, 10> kPlatforms = {{
    {"滴滴", {"滴滴", "didi", "小桔", "xiaoju"}},
    {"曹操", {"曹操", "caocao", "优行", "youxing"}},
    {"T3", {"t3", "t3出行", "领行", "lingxing"}},
    {"首汽", {"首汽", "首约", "shouqi", "shouyue"}},
    {"美团", {"美团", "meituan", "", ""}},
    {"高德", {"高德", "amap", "autonavi", ""}},
    {"神州", {"神州", "shenzhou", "u-car", ""}},
    {"享道", {"享道", "xdao", "saic", ""}},
    {"如祺", {"如祺", "ruqi", "ontime", ""}},
    {"花小猪", {"花小猪", "huaxiaozhu", "", ""}},
}};

// Ties spellings that do not contain each other. The key must equal the whole text, while an alias
// only has to occur in it; both are lower-cased when compared.
struct AliasGroup {
  std::string_view key;
  std::array<std::string_view, 4> aliases;
};
// A platform without a group here, such as "神州", can match only by equal or contained text.
constexpr std::array<AliasGroup, 6> kAliasGroups = {{
    {"滴滴", {"滴滴出行", "didi", "北京小桔科技", ""}},
    {"曹操", {"曹操出行", "caocao", "杭州优行", ""}},
    {"T3", {"t3出行", "t3", "南京领行", ""}},
    {"首汽", {"首汽约车", "首约", "shouqi", "首约科技"}},
    {"美团", {"美团打车", "meituan", "美团科技", ""}},
    {"高德", {"高德打车", "amap", "高德软件", ""}},
}};

// Used for the invoice and the itinerary alike, so amounts written differently are compared as
// numbers.
double amount_number(const OptText& v) {
  return hotel_stay::amount_value(hotel_stay::normalize_amount_text(trimmed(v)));
}

}  // namespace

// Compares the number exactly as given and ignores the invoice code, so the caller does any
// trimming beforehand.
Result<std::optional<RideHailingInvoice>> find_ride_hailing_invoice_by_number(Connection& conn,
                                                                            std::string_view number) {
  return db::first_mapped_row(conn, "SELECT * FROM ride_hailing_invoices WHERE invoice_number = ?1 AND deleted_at IS NULL",
                              db::map_invoice_row, number);
}

Result<std::optional<RideHailingItinerary>> find_itinerary_by_content_hash(Connection& conn, std::string_view hash) {
  return db::first_mapped_row(conn, "SELECT * FROM ride_hailing_itineraries WHERE content_hash = ?1",
                              db::map_ride_hailing_itinerary_row, hash);
}

Result<SavedRow> save_ride_hailing_invoice(const RideHailingInvoice& invoice) {
  auto saved = ars::run_store_operation("保存网约车发票失败: ",
                                        [&](Connection& conn) { return save_invoice_row(conn, invoice); });
  // Matches on the values passed in, not on the stored row, and runs after the store operation has
  // returned.
  if (saved) match_invoice_to_itinerary(invoice);
  return saved;
}

Result<SavedRow> save_ride_hailing_itinerary(const RideHailingItinerary& itinerary) {
  auto saved = ars::run_store_operation("保存网约车行程单失败: ",
                                        [&](Connection& conn) { return save_itinerary_row(conn, itinerary); });
  // After an update this is the existing row's id, so saving the same ticket record again
  // aggregates the same itinerary again.
  if (saved) (void)aggregate_ride_hailing_trips(saved->id);
  return saved;
}

// A seller name containing "小桔" gives "滴滴". A name without any keyword comes back trimmed, in its
// original case, so it can still be compared as text.
std::string detect_ride_hailing_platform(std::string_view seller_name) {
  if (seller_name.empty()) return {};
  std::string lower = util::text::to_lower(seller_name);
  for (const auto& row : kPlatforms)
    for (std::string_view w : row.words)
      if (!w.empty() && lower.find(w) != std::string::npos) return std::string(row.platform);
  // Empty words are skipped above because a search for an empty text succeeds at position 0 and
  // would make its row match any seller.
  return std::string(util::text::trim(seller_name));
}

// Tries the cheap tests first: equal or contained text, then a shared alias group. "滴滴" and "didi"
// do not contain each other, but the first is a group's key and the second one of its aliases, so
// they match.
bool ride_hailing_platform_matches(std::string_view a, std::string_view b) {
  // A missing platform is no evidence of a difference, so it does not lower a candidate's score.
  if (a.empty() || b.empty()) return true;
  std::string la = util::text::to_lower(a), lb = util::text::to_lower(b);
  if (la == lb || la.find(lb) != std::string::npos || lb.find(la) != std::string::npos) return true;
  // True when the lower-cased text belongs to the group; both texts must belong to the same one.
  auto member = [](const std::string& s, const AliasGroup& g) {
    if (s == util::text::to_lower(g.key)) return true;
    for (std::string_view alias : g.aliases)
      if (!alias.empty() && s.find(util::text::to_lower(alias)) != std::string::npos) return true;
    return false;
  };
  for (const auto& g : kAliasGroups)
    if (member(la, g) && member(lb, g)) return true;
  return false;
}

// Gives up silently when the date or amount is blank, the list cannot be read or nothing fits; the
// invoice simply stays unmatched.
void match_invoice_to_itinerary(const RideHailingInvoice& invoice) {
  std::string date = trimmed(invoice.invoice_date), amount_text = trimmed(invoice.total_amount);
  if (date.empty() || amount_text.empty()) return;
  // The itinerary dates below go through the same call with the same hint; the keys are compared
  // as text, so the two calls must stay alike.
  std::string date_key = date_utils::normalize_date(date, date_utils::ShortDateHint::UnambiguousOnly);
  double amount = amount_number(invoice.total_amount);
  std::string platform = detect_ride_hailing_platform(trimmed(invoice.seller_name));
  // The error text is never used, hence the empty prefix. The operation ends before the
  // aggregation starts its own.
  auto list = ars::run_store_operation(
      "", [&](Connection& c) { return list_ride_hailing_itinerary_candidates_near_amount(c, amount); });
  if (!list) return;
  struct Candidate {
    std::string id;
    double score;
  };
  std::vector<Candidate> candidates;
  for (const auto& it : *list) {
    if (!it.itinerary_id) continue;
    std::string key = date_utils::normalize_date(trimmed(it.apply_date), date_utils::ShortDateHint::UnambiguousOnly);
    double diff = std::fabs(amount - amount_number(it.total_amount));
    // Written as a negation so that a NaN difference is rejected too, which "diff >= 0.01" would
    // let through.
    if (!(diff < 0.01) || key != date_key) continue;
    // The difference is below 0.01, so the platform outweighs it: a matching platform 0.009 off
    // scores 1.991, another platform with the exact amount 1.0. A different platform lowers the
    // rank but does not exclude the candidate.
    double base = ride_hailing_platform_matches(platform, trimmed(it.platform)) ? 2.0 : 1.0;
    candidates.push_back({*it.itinerary_id, base - diff});
  }
  if (candidates.empty()) return;
  // The stable sort leaves equal scores in the order of the query, so the earliest listed
  // candidate wins a tie.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& x, const Candidate& y) { return x.score > y.score; });
  (void)aggregate_ride_hailing_trips(candidates.front().id);
}

}  // namespace kvr::ride_hailing
