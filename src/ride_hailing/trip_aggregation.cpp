/*
 * Turns one itinerary into one trip: it derives date and amount keys, looks for an invoice with
 * equal keys that no trip holds yet, updates or creates the trip, then records the links. Each
 * query runs as its own store operation, and one mutex held across the whole run keeps
 * aggregations in this process from interleaving. An error returns at once, and nothing here
 * undoes the steps already done.
 */
#include "ride_hailing/trip_aggregation.h"

#include "archive_record_service/store_operation.h"
#include "util/text.h"

#include <mutex>

namespace kvr::ride_hailing {

namespace {

namespace ars = archive_record_service;

// The search resumes behind the inserted text, so a replacement containing the pattern cannot
// loop. The pattern must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// Serialises aggregations: taken before the connection lock, never inside it.
std::mutex& aggregation_mutex() {
  static std::mutex m;
  return m;
}

template <class Body>
auto step(std::string_view prefix, Body&& body) {
  return ars::run_store_operation(prefix, std::forward<Body>(body));
}

}  // namespace

// "2024年03月05日" and "2024/03/05" both become "2024-03-05". Digits stay as written, without zero
// padding.
std::string normalize_match_date(const OptText& text) {
  if (!text) return {};
  std::string s(util::text::trim(*text));
  replace_all(s, "/", "-");
  replace_all(s, "年", "-");
  replace_all(s, "月", "-");
  replace_all(s, "日", "");
  return s;
}

// "¥ 1,234.50" becomes "1234.50"; the second trim removes the blank left behind the currency sign.
// The result is compared as text, not as a number.
std::string normalize_match_amount(const OptText& text) {
  if (!text) return {};
  std::string s(util::text::trim(*text));
  replace_all(s, "\u00a5", "");
  replace_all(s, "\uffe5", "");
  replace_all(s, ",", "");
  return std::string(util::text::trim(s));
}

// An empty optional means there was nothing to aggregate because the date or amount is blank; an
// unknown itinerary is an error.
Result<std::optional<std::string>> aggregate_ride_hailing_trips(std::string_view itinerary_id) {
  if (!db::database_manager()) return std::unexpected(std::string(ars::kDatabaseNotInitialized));
  // Held until return, so no other aggregation can take the chosen invoice between the link check
  // and the linking.
  std::lock_guard<std::mutex> serial(aggregation_mutex());

  auto it = step("查询行程单失败: ", [&](Connection& c) { return get_ride_hailing_itinerary_by_id(c, itinerary_id); });
  if (!it) return std::unexpected(it.error());
  if (!*it) return std::unexpected("行程单不存在: " + std::string(itinerary_id));
  const RideHailingItinerary& itin = **it;
  if (util::text::trim(itin.apply_date.value_or("")).empty()) return std::optional<std::string>{};
  std::string date_key = normalize_match_date(itin.apply_date);
  std::string amount_key = normalize_match_amount(itin.total_amount);
  if (amount_key.empty()) return std::optional<std::string>{};

  auto invoices = step("查询发票列表失败: ", [&](Connection& c) {
    return list_ride_hailing_invoice_candidates_for_keys(c, date_key, amount_key);
  });
  if (!invoices) return std::unexpected(invoices.error());
  // Keys first, then the link lookup: only an invoice that would match needs
  // its own transaction.
  std::optional<std::string> matched;
  for (const auto& inv : *invoices) {
    if (!inv.invoice_id) continue;
    // The query only proposes candidates; equality of both normalised keys decides.
    if (normalize_match_date(inv.invoice_date) != date_key || normalize_match_amount(inv.total_amount) != amount_key)
      continue;
    auto linked = step("查询发票关联失败: ", [&](Connection& c) { return find_trip_ids_by_invoice(c, *inv.invoice_id); });
    if (!linked) return std::unexpected(linked.error());
    // An invoice already tied to a trip is passed over, and the search goes on to the next one.
    if (!linked->empty()) continue;
    matched = inv.invoice_id;
    break;
  }

  auto trips = step("查询行程失败: ", [&](Connection& c) { return find_trips_by_itinerary(c, itinerary_id); });
  if (!trips) return std::unexpected(trips.error());
  RideHailingTrip values;
  values.platform = itin.platform;
  values.departure = itin.departure;
  values.destination = itin.destination;
  values.trip_start_date = itin.apply_date;
  values.total_amount = itin.total_amount;
  std::string trip_id;
  if (!trips->empty()) {
    const RideHailingTrip& found = trips->front();
    trip_id = found.trip_id.value_or("");
    // The update receives a whole trip value, so the id lists are carried over from the found row;
    // otherwise they would be passed empty.
    values.related_invoice_ids = found.related_invoice_ids;
    values.related_itinerary_ids = found.related_itinerary_ids;
    if (auto r = update_ride_hailing_trip(trip_id, values); !r) return std::unexpected("更新行程失败: " + r.error());
  } else {
    auto id = insert_ride_hailing_trip(values);
    if (!id) return std::unexpected("创建行程失败: " + id.error());
    trip_id = *id;
  }
  if (auto r = link_trip_itinerary(trip_id, itinerary_id); !r)
    return std::unexpected("建立行程单关联失败: " + r.error());
  // Without a match the trip is still kept and returned, with its itinerary link alone added.
  if (matched) {
    if (auto r = link_trip_invoice(trip_id, *matched); !r) return std::unexpected("建立发票关联失败: " + r.error());
    if (auto r = append_trip_invoice_id(trip_id, *matched); !r)
      return std::unexpected("更新发票关联字段失败: " + r.error());
  }
  if (auto r = append_trip_itinerary_id(trip_id, itinerary_id); !r)
    return std::unexpected("更新行程单关联字段失败: " + r.error());
  return std::optional<std::string>(trip_id);
}

}  // namespace kvr::ride_hailing
