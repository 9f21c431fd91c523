#include "ride_hailing/trip_store.h"

#include "archive_record_service/hotel_stays.h"
#include "archive_record_service/store_operation.h"
#include "util/text.h"

#include <algorithm>

namespace kvr::ride_hailing {

namespace {

namespace ars = archive_record_service;

Result<std::string> required_text0(const util::sqlite::Statement& st) { return db::read_required_text(st, 0); }

// A record id as this program makes them: 36 lower-case hex digits and dashes.
bool is_plain_record_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (char ch : id)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || ch == '-')) return false;
  return true;
}

Result<std::vector<std::string>> text_column(Connection& conn, std::string_view sql, std::string_view id) {
  return db::all_mapped_rows(conn, sql, required_text0, id);
}

template <class Body>
auto own_transaction(Body&& body) {
  return ars::run_store_operation("", std::forward<Body>(body));
}

Result<void> append_id(std::string_view column, std::string_view trip_id, std::string_view id) {
  std::string select = "SELECT " + std::string(column) + " FROM ride_hailing_trips WHERE trip_id = ?1";
  std::string update = "UPDATE ride_hailing_trips SET " + std::string(column) + " = ?1 WHERE trip_id = ?2";
  return own_transaction([&](Connection& conn) -> Result<void> {
    auto st = conn.prepare(select);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, trip_id); !b) return std::unexpected(b.error());
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::unexpected(std::string(ars::kQueryReturnedNoRows));
    auto current = db::read_optional_text(*st, 0);
    if (!current) return std::unexpected(current.error());
    std::string value;
    if (*current && !(*current)->empty()) {
      std::string_view list = **current;
      size_t start = 0;
      while (true) {
        size_t p = list.find(',', start);
        if (util::text::trim(list.substr(start, p == std::string_view::npos ? p : p - start)) == id) return {};
        if (p == std::string_view::npos) break;
        start = p + 1;
      }
      value = **current + ", " + std::string(id);
    } else {
      value = std::string(id);
    }
    return conn.execute(update, value, trip_id);
  });
}


}  // namespace

Result<RideHailingTrip> map_ride_hailing_trip_row(const util::sqlite::Statement& st) {
  RideHailingTrip t;
  std::pair<std::string_view, OptText*> fields[] = {
      {"trip_id", &t.trip_id},
      {"platform", &t.platform},
      {"departure", &t.departure},
      {"destination", &t.destination},
      {"trip_start_date", &t.trip_start_date},
      {"trip_end_date", &t.trip_end_date},
      {"total_amount", &t.total_amount},
      {"related_invoice_ids", &t.related_invoice_ids},
      {"related_itinerary_ids", &t.related_itinerary_ids},
      {"deleted_at", &t.deleted_at},
      {"created_at", &t.created_at},
  };
  for (auto& [name, field] : fields) {
    auto v = db::read_optional_text(st, name);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  return t;
}

Result<std::vector<RideHailingInvoice>> list_ride_hailing_invoices(Connection& conn) {
  return db::all_mapped_rows(
      conn, "SELECT * FROM ride_hailing_invoices WHERE deleted_at IS NULL ORDER BY created_at DESC LIMIT ?1",
      db::map_invoice_row, std::int64_t{10000});
}

Result<std::vector<RideHailingItinerary>> list_ride_hailing_itineraries(Connection& conn) {
  return db::all_mapped_rows(
      conn, "SELECT * FROM ride_hailing_itineraries WHERE deleted_at IS NULL ORDER BY created_at DESC LIMIT ?1",
      db::map_ride_hailing_itinerary_row, std::int64_t{10000});
}

namespace {

// The texts the candidate indexes of the ride-hailing tables hold (migration
// step 42 creates the indexes with exactly these conditions).
#define KVR_ODD_INVOICE_DATE \
  "invoice_date IS NOT NULL AND invoice_date NOT GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'"
#define KVR_ODD_ITINERARY_IDS \
  "related_itinerary_ids IS NOT NULL AND (length(related_itinerary_ids) != 36 " \
  "OR related_itinerary_ids GLOB '*[^0-9a-f-]*')"

std::string_view date_year(std::string_view date_key) {
  return date_key.substr(0, std::min(date_key.find('-'), date_key.size()));
}

// The newest 10000 live rows of `table` that pass `filter`, newest first.
// While the table holds no more live rows than that, the filter runs on the
// table itself, so only the rows it keeps are sorted.
template <class Map, class... Args>
auto newest_live_rows(Connection& conn, std::string_view table, std::string_view extra_columns,
                      std::string_view filter, Map map, const Args&... args) {
  std::string t(table);
  auto live = conn.query_int64("SELECT COUNT(*) FROM " + t + " WHERE deleted_at IS NULL");
  bool small = live && live->value_or(0) <= 10000;
  std::string source = small ? "(SELECT *" + std::string(extra_columns) + " FROM " + t + " WHERE deleted_at IS NULL)"
                             : "(SELECT *" + std::string(extra_columns) + " FROM " + t +
                                   " WHERE deleted_at IS NULL ORDER BY created_at DESC LIMIT 10000)";
  return db::all_mapped_rows(conn, "SELECT * FROM " + source + " WHERE " + std::string(filter) +
                                       " ORDER BY created_at DESC",
                             map, args...);
}

// Invoice keys are character-wise rewrites of the trimmed column, so each key
// is a substring of the same rewrite of the whole column. A text without the
// characters the rewrite changes holds the key as it is (the date's year part
// for dates), which is tested first and saves the rewrite for most rows.
constexpr std::string_view kInvoiceKeysFilter =
    "(?1 = '' OR ((instr(invoice_date, ?3) > 0 OR instr(invoice_date, '日') > 0) "
    "AND instr(replace(replace(replace(replace(invoice_date, '/', '-'), '年', '-'), '月', '-'), '日', ''), ?1) > 0)) "
    "AND (instr(total_amount, ?2) > 0 OR ((instr(total_amount, ',') > 0 OR instr(total_amount, '¥') > 0 "
    "OR instr(total_amount, '￥') > 0) "
    "AND instr(replace(replace(replace(total_amount, '¥', ''), '￥', ''), ',', ''), ?2) > 0))";

// An amount made only of digits and dots reads in the database within 0.005
// of the exact comparison's two-decimal value; every other text (currency
// signs, separators, blanks, several dots, NULL, empty) is kept for it.
#define KVR_ODD_ITINERARY_AMOUNT \
  "total_amount IS NULL OR total_amount = '' OR total_amount GLOB '*[^0-9.]*' OR total_amount GLOB '*.*.*'"
constexpr std::string_view kNearAmountFilter = "abs(CAST(total_amount AS REAL) - ?1) < 0.02 OR " KVR_ODD_ITINERARY_AMOUNT;

// Live rows beyond the newest 10000 are never candidates; while the table holds
// no more than that, the candidate reads below may pick the rows by index.
bool few_live_rows(Connection& conn, std::string_view table) {
  auto live = conn.query_int64("SELECT COUNT(*) FROM " + std::string(table) + " WHERE deleted_at IS NULL");
  return live && live->value_or(0) <= 10000;
}

}  // namespace

Result<std::vector<RideHailingInvoice>> list_ride_hailing_invoices_for_keys(Connection& conn,
                                                                           std::string_view date_key,
                                                                           std::string_view amount_key) {
  return newest_live_rows(conn, "ride_hailing_invoices", "", kInvoiceKeysFilter, db::map_invoice_row, date_key,
                          amount_key, date_year(date_key));
}

Result<std::vector<RideHailingInvoice>> list_ride_hailing_invoice_candidates_for_keys(Connection& conn,
                                                                                     std::string_view date_key,
                                                                                     std::string_view amount_key) {
  // A date in the plain "YYYY-MM-DD" form is its own key: such a row can match
  // only a key equal to it. Rows in every other form are read and filtered
  // as before. Rows reach the sort in table order, as a full scan gives them.
  if (date_key.empty() || !few_live_rows(conn, "ride_hailing_invoices"))
    return list_ride_hailing_invoices_for_keys(conn, date_key, amount_key);
  return db::all_mapped_rows(
      conn,
      "SELECT * FROM ride_hailing_invoices WHERE rowid IN ( "
      "SELECT rowid FROM ride_hailing_invoices WHERE invoice_date = ?1 UNION ALL "
      "SELECT rowid FROM ride_hailing_invoices WHERE " KVR_ODD_INVOICE_DATE " ) "
      "AND deleted_at IS NULL AND " +
          std::string(kInvoiceKeysFilter) + " ORDER BY created_at DESC, rowid",
      db::map_invoice_row, date_key, amount_key, date_year(date_key));
}

Result<std::vector<RideHailingItinerary>> list_ride_hailing_itineraries_near_amount(Connection& conn, double amount) {
  return newest_live_rows(conn, "ride_hailing_itineraries", "", kNearAmountFilter,
                          db::map_ride_hailing_itinerary_row, amount);
}

Result<std::vector<RideHailingItinerary>> list_ride_hailing_itinerary_candidates_near_amount(Connection& conn,
                                                                                           double amount) {
  // Digits-and-dots amounts are found by their value (the range is wider than
  // the filter's), every other text by the index of such texts; the filter
  // then judges each as before.
  if (!few_live_rows(conn, "ride_hailing_itineraries")) return list_ride_hailing_itineraries_near_amount(conn, amount);
  return db::all_mapped_rows(
      conn,
      "SELECT * FROM ride_hailing_itineraries WHERE rowid IN ( "
      "SELECT rowid FROM ride_hailing_itineraries WHERE CAST(total_amount AS REAL) BETWEEN ?2 AND ?3 UNION ALL "
      "SELECT rowid FROM ride_hailing_itineraries WHERE " KVR_ODD_ITINERARY_AMOUNT " ) "
      "AND deleted_at IS NULL AND (" +
          std::string(kNearAmountFilter) + ") ORDER BY created_at DESC, rowid",
      db::map_ride_hailing_itinerary_row, amount, amount - 0.05, amount + 0.05);
}

Result<std::vector<std::string>> find_trip_ids_by_invoice(Connection& conn, std::string_view invoice_id) {
  return text_column(conn,
                     "SELECT l.trip_id FROM trip_invoice_links l INNER JOIN ride_hailing_trips t ON t.trip_id = "
                     "l.trip_id WHERE l.invoice_id = ?1 AND t.deleted_at IS NULL",
                     invoice_id);
}

Result<std::vector<RideHailingTrip>> find_trips_by_itinerary(Connection& conn, std::string_view itinerary_id) {
  // A plain substring test: ids never act as LIKE patterns.
  constexpr std::string_view kScan =
      "SELECT * FROM ride_hailing_trips WHERE instr(related_itinerary_ids, ?1) > 0 AND deleted_at IS NULL";
  if (!is_plain_record_id(itinerary_id)) return db::all_mapped_rows(conn, kScan, map_ride_hailing_trip_row, itinerary_id);
  // A list that is one plain id holds another plain id only when the two are
  // equal, so only the trips listing exactly this id and the trips whose list
  // has any other form are read; the substring test then judges them, in the
  // table order of the scan.
  return db::all_mapped_rows(conn,
                             "SELECT * FROM ride_hailing_trips WHERE rowid IN ( "
                             "SELECT rowid FROM ride_hailing_trips WHERE related_itinerary_ids = ?1 UNION ALL "
                             "SELECT rowid FROM ride_hailing_trips WHERE " KVR_ODD_ITINERARY_IDS " ) "
                             "AND instr(related_itinerary_ids, ?1) > 0 AND deleted_at IS NULL ORDER BY rowid",
                             map_ride_hailing_trip_row, itinerary_id);
}

Result<std::vector<std::string>> list_trip_invoice_ids(Connection& conn, std::string_view trip_id) {
  return text_column(conn, "SELECT invoice_id FROM trip_invoice_links WHERE trip_id = ?1 ORDER BY invoice_id",
                     trip_id);
}

Result<std::vector<std::string>> list_trip_itinerary_ids(Connection& conn, std::string_view trip_id) {
  return text_column(conn, "SELECT itinerary_id FROM trip_itinerary_links WHERE trip_id = ?1 ORDER BY itinerary_id",
                     trip_id);
}

Result<std::optional<RideHailingInvoice>> get_ride_hailing_invoice_by_id(Connection& conn, std::string_view id) {
  return db::first_mapped_row(conn, "SELECT * FROM ride_hailing_invoices WHERE invoice_id = ?1 AND deleted_at IS NULL",
                              db::map_invoice_row, id);
}

Result<std::optional<RideHailingItinerary>> get_ride_hailing_itinerary_by_id(Connection& conn, std::string_view id) {
  return db::first_mapped_row(conn,
                              "SELECT * FROM ride_hailing_itineraries WHERE itinerary_id = ?1 AND deleted_at IS NULL",
                              db::map_ride_hailing_itinerary_row, id);
}

Result<std::string> insert_ride_hailing_trip(const RideHailingTrip& t) {
  return own_transaction([&](Connection& conn) -> Result<std::string> {
    std::string id = ars::new_record_id();
    auto r = conn.execute(
        "INSERT INTO ride_hailing_trips ( trip_id, platform, departure, destination, trip_start_date, trip_end_date, "
        "total_amount, related_invoice_ids, related_itinerary_ids ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        id, t.platform, t.departure, t.destination, t.trip_start_date, t.trip_end_date, t.total_amount,
        t.related_invoice_ids, t.related_itinerary_ids);
    if (!r) return std::unexpected(r.error());
    return id;
  });
}

Result<void> update_ride_hailing_trip(std::string_view trip_id, const RideHailingTrip& t) {
  return own_transaction([&](Connection& conn) {
    return conn.execute(
        "UPDATE ride_hailing_trips SET platform = ?1, departure = ?2, destination = ?3, trip_start_date = ?4, "
        "trip_end_date = ?5, total_amount = ?6, related_invoice_ids = ?7, related_itinerary_ids = ?8 "
        "WHERE trip_id = ?9 AND deleted_at IS NULL",
        t.platform, t.departure, t.destination, t.trip_start_date, t.trip_end_date, t.total_amount,
        t.related_invoice_ids, t.related_itinerary_ids, trip_id);
  });
}

Result<void> link_trip_itinerary(std::string_view trip_id, std::string_view itinerary_id) {
  return own_transaction([&](Connection& conn) {
    return conn.execute("INSERT OR IGNORE INTO trip_itinerary_links (trip_id, itinerary_id) VALUES (?1, ?2)", trip_id,
                        itinerary_id);
  });
}

Result<void> link_trip_invoice(std::string_view trip_id, std::string_view invoice_id) {
  return own_transaction([&](Connection& conn) {
    return conn.execute("INSERT OR IGNORE INTO trip_invoice_links (trip_id, invoice_id) VALUES (?1, ?2)", trip_id,
                        invoice_id);
  });
}

Result<void> append_trip_invoice_id(std::string_view trip_id, std::string_view invoice_id) {
  return append_id("related_invoice_ids", trip_id, invoice_id);
}

Result<void> append_trip_itinerary_id(std::string_view trip_id, std::string_view itinerary_id) {
  return append_id("related_itinerary_ids", trip_id, itinerary_id);
}

nlohmann::ordered_json to_json(const RideHailingItinerary& it) {
  nlohmann::ordered_json j;
  auto put = [&](const char* k, const OptText& v) { j[k] = v ? nlohmann::ordered_json(*v) : nullptr; };
  put("itinerary_id", it.itinerary_id);
  j["ticket_record_id"] = it.ticket_record_id;
  put("platform", it.platform);
  put("passenger_name", it.passenger_name);
  put("phone", it.phone);
  put("departure", it.departure);
  put("destination", it.destination);
  put("order_time", it.order_time);
  put("departure_time", it.departure_time);
  put("arrival_time", it.arrival_time);
  put("car_type", it.car_type);
  put("license_plate", it.license_plate);
  put("driver_name", it.driver_name);
  put("distance", it.distance);
  put("duration", it.duration);
  put("total_amount", it.total_amount);
  put("trips_json", it.trips_json);
  put("content_hash", it.content_hash);
  put("deleted_at", it.deleted_at);
  put("created_at", it.created_at);
  put("apply_date", it.apply_date);
  put("trip_start_date", it.trip_start_date);
  put("trip_end_date", it.trip_end_date);
  j["trip_count"] = it.trip_count ? nlohmann::ordered_json(*it.trip_count) : nullptr;
  return j;
}

}  // namespace kvr::ride_hailing
