/*
 * Fills a trip visit with a transport leg, a hotel and its tickets, mostly from the ticket fact
 * table. Each part is reached through the visit's cluster when it has one, otherwise through the
 * ticket ids stored as text on the activity row; an empty cluster id is what selects the second
 * way. A query or column that cannot be read gives an absent or empty part, and the other parts
 * are still loaded.
 */
#include "ai/plan/dw_visit.h"
#include "ai/plan/dw_support.h"

#include "city_mapping/hotel_name.h"
#include "logger/logger.h"
#include "util/json_reader.h"
#include "util/text.h"

#include <fmt/format.h>

#include <limits>

namespace kvr::ai::plan {

namespace {

using util::sqlite::Statement;

// This reader and the two below turn a value of the wrong storage class into absent, so one bad
// column costs a field and not the row.
std::optional<std::string> text_or_absent(const Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) return std::nullopt;
  return st.column_text(col);
}

std::optional<double> number_or_absent(const Statement& st, int col) {
  const int t = st.column_type(col);
  if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return std::nullopt;
  return st.column_double(col);
}

std::optional<std::int32_t> i32_or_absent(const Statement& st, int col) {
  if (st.column_type(col) != SQLITE_INTEGER) return std::nullopt;
  const std::int64_t v = *st.column_int64(col);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// The one-row leg or hotel read: through the cluster, or through the
// activity's own ticket ids; nothing when neither gives a statement. The
// unary "+" keeps the planner from scanning the fact table by line type or
// date instead of starting from the cluster's few tickets.
std::optional<Statement> one_row(Connection& conn, std::string_view columns, std::string_view line_filter,
                                 std::string_view order, std::string_view cluster_id,
                                 std::string_view activity_row_id) {
  std::vector<std::string> ids;
  std::string sql = fmt::format("SELECT {} FROM dwd_ticket_fact t ", columns);
  // DESC with LIMIT 1 takes the greatest order value; SQLite sorts NULL lowest, so a row without
  // one is taken only if no other has it.
  if (!cluster_id.empty()) {
    sql += fmt::format("JOIN dwd_cluster_ticket ct ON t.ticket_record_id = ct.ticket_record_id WHERE ct.cluster_id = "
                       "?1 AND {} ORDER BY {} DESC LIMIT 1",
                       line_filter, order);
    ids.emplace_back(cluster_id);
  } else {
    ids = ticket_record_ids_of_activity(conn, activity_row_id);
    if (ids.empty()) return std::nullopt;
    sql += fmt::format("WHERE t.ticket_record_id IN ({}) AND {} ORDER BY {} DESC LIMIT 1", placeholders(ids.size()),
                       line_filter, order);
  }
  auto st = conn.prepare(sql);
  if (!st) return std::nullopt;
  // One loop serves both branches: ids holds either the cluster id for ?1 or the ticket ids, whose
  // bare marks also number from 1.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!st->bind(static_cast<int>(i) + 1, ids[i])) return std::nullopt;
  auto has = st->step();
  if (!has || !*has) return std::nullopt;
  // The statement is handed over standing on its row, so the caller reads columns straight away;
  // another step would leave the row.
  return std::move(*st);
}

// collect_ticket_detail_rows reads these columns by position, so the order here and there must
// change together. Callers append a JOIN or WHERE that uses the alias t, which is why the text
// ends in a space.
constexpr std::string_view kTicketColumns =
    "SELECT t.ticket_record_id, t.line_type, t.biz_start_date, t.biz_end_date, t.departure_time, t.arrival_time, "
    "t.flight_train_number, t.origin_city, t.dest_city, t.amount, t.hotel_name, t.stay_nights, t.invoice_number, "
    "t.refund_flag FROM dwd_ticket_fact t ";

// The one ticket of a ride-hailing activity whose itinerary has no fact row.
std::vector<TicketDetail> ride_hailing_ticket(Connection& conn, std::string_view activity_row_id) {
  auto st = conn.prepare(
      "SELECT activity_type, activity_date, activity_start_time, activity_end_time, start_city, end_city, "
      "start_location, end_location, amount, ticket_record_ids FROM dwd_trip_activity WHERE activity_row_id = ?1");
  if (!st || !st->bind(1, activity_row_id)) return {};
  auto has = st->step();
  if (!has || !*has) return {};
  // Type and date are dereferenced below, so they must be TEXT; the other columns may also be
  // NULL. A value of any other class rejects the activity as a whole.
  if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) return {};
  for (int c : {2, 3, 4, 5, 6, 7, 9}) {
    const int t = st->column_type(c);
    if (t != SQLITE_TEXT && t != SQLITE_NULL) return {};
  }
  if (const int t = st->column_type(8); t != SQLITE_INTEGER && t != SQLITE_FLOAT && t != SQLITE_NULL) return {};
  const std::string type = *st->column_text(0);
  auto ids_text = text_or_absent(*st, 9);
  if (type != "ride_hailing" || !ids_text) return {};
  const auto ids = parse_ticket_record_ids(*ids_text);
  if (ids.empty() || util::text::trim(ids.front()).empty()) return {};
  TicketDetail d;
  // Just the first id names the ticket: ["T1","T2"] gives one row for T1 that carries the amount
  // of the whole activity.
  d.ticket_record_id = ids.front();
  d.line_type = "ride_hailing_itinerary";
  d.biz_date = *st->column_text(1);
  d.end_date = d.biz_date;
  d.amount = number_or_absent(*st, 8);
  d.origin_city = non_blank_text(text_or_absent(*st, 4));
  d.dest_city = non_blank_text(text_or_absent(*st, 5));
  d.start_location = non_blank_text(text_or_absent(*st, 6));
  d.end_location = non_blank_text(text_or_absent(*st, 7));
  d.departure_time = text_or_absent(*st, 2);
  d.arrival_time = text_or_absent(*st, 3);
  auto name = conn.query_text("SELECT ticket_name FROM archive_tickets WHERE ticket_record_id = ?1 AND deleted_at IS NULL",
                              d.ticket_record_id);
  // The name is optional: a failed query, a deleted archive row or a blank name leaves it absent
  // and the ticket is still returned.
  if (name && *name) d.ticket_name = non_blank_text(*name);
  return {std::move(d)};
}

}  // namespace

// The returned text is not trimmed: a name with spaces around it keeps them, and only a blank one
// is dropped.
std::optional<std::string> non_blank_text(const std::optional<std::string>& text) {
  if (!text || util::text::trim(*text).empty()) return std::nullopt;
  return text;
}

std::vector<std::string> parse_ticket_record_ids(std::string_view text) {
  const std::string_view trimmed = util::text::trim(text);
  if (trimmed.empty()) return {};
  // ["T1"," ","T2"] gives T1 and T2, and [] gives none. Text that is not a pure string array falls
  // through to the last line and becomes one id as a whole: T1, the number 123, and also ["T1",2],
  // since a single non-string element rejects the array.
  if (auto parsed = util::json::parse_nlohmann(trimmed); parsed && parsed->is_array()) {
    bool all_strings = true;
    // Checked over the whole array before any get_ref, which throws on an element that is not a
    // string.
    for (const auto& e : *parsed) all_strings = all_strings && e.is_string();
    if (all_strings) {
      std::vector<std::string> ids;
      for (const auto& e : *parsed) {
        const auto& s = e.get_ref<const std::string&>();
        if (!util::text::trim(s).empty()) ids.push_back(s);
      }
      return ids;
    }
  }
  return {std::string(trimmed)};
}

std::vector<std::string> ticket_record_ids_of_activity(Connection& conn, std::string_view activity_row_id) {
  auto text = conn.query_text("SELECT ticket_record_ids FROM dwd_trip_activity WHERE activity_row_id = ?1",
                              activity_row_id);
  if (!text || !*text) return {};
  return parse_ticket_record_ids(**text);
}

void normalize_hotel_rows(std::vector<TicketDetail>& rows) {
  for (auto& r : rows) {
    if (r.line_type != "hotel" || !r.hotel_name) continue;
    const std::string trimmed(util::text::trim(*r.hotel_name));
    if (trimmed.empty()) {
      r.hotel_name.reset();
      continue;
    }
    std::string normalized = city_mapping::normalize_hotel_name(trimmed);
    // Keeps the trimmed name when normalising leaves nothing, so a hotel that had a name does not
    // lose it.
    r.hotel_name = util::text::trim(normalized).empty() ? trimmed : std::move(normalized);
  }
}

std::vector<TicketDetail> collect_ticket_detail_rows(Statement& st) {
  std::vector<TicketDetail> rows;
  for (;;) {
    auto has = st.step();
    if (!has || !*has) break;
    // A ticket without a readable id or line type is skipped, since both are dereferenced next; a
    // missing date becomes an empty string instead.
    if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT) continue;
    TicketDetail d;
    d.ticket_record_id = *st.column_text(0);
    d.line_type = *st.column_text(1);
    d.biz_date = text_or_absent(st, 2).value_or("");
    d.end_date = text_or_absent(st, 3);
    d.departure_time = text_or_absent(st, 4);
    d.arrival_time = text_or_absent(st, 5);
    d.flight_train_number = text_or_absent(st, 6);
    d.origin_city = text_or_absent(st, 7);
    d.dest_city = text_or_absent(st, 8);
    d.amount = number_or_absent(st, 9);
    d.hotel_name = text_or_absent(st, 10);
    d.stay_nights = i32_or_absent(st, 11);
    d.invoice_number = text_or_absent(st, 12);
    d.refund_flag = text_or_absent(st, 13);
    rows.push_back(std::move(d));
  }
  normalize_hotel_rows(rows);
  return rows;
}

std::optional<VisitTransportLeg> load_visit_transport_leg(Connection& conn, std::string_view cluster_id,
                                                          std::string_view activity_row_id) {
  auto st = one_row(conn, "t.line_type, t.flight_train_number, t.departure_time, t.arrival_time, t.amount",
                    "+t.line_type IN ('flight', 'train')", "t.departure_time", cluster_id, activity_row_id);
  if (!st || st->column_type(0) != SQLITE_TEXT) return std::nullopt;
  return VisitTransportLeg{*st->column_text(0), text_or_absent(*st, 1), text_or_absent(*st, 2),
                           text_or_absent(*st, 3), number_or_absent(*st, 4)};
}

std::optional<VisitHotel> load_visit_hotel(Connection& conn, std::string_view cluster_id,
                                           std::string_view activity_row_id) {
  // The newest invoice is chosen before its name is looked at, so if that row has no text name the
  // visit gets no hotel.
  auto st = one_row(conn, "t.hotel_name, t.biz_start_date, t.biz_end_date, t.stay_nights, t.amount",
                    "+t.line_type = 'hotel_invoice'", "t.biz_start_date", cluster_id, activity_row_id);
  if (!st || st->column_type(0) != SQLITE_TEXT) return std::nullopt;
  return VisitHotel{*st->column_text(0), text_or_absent(*st, 1), text_or_absent(*st, 2), i32_or_absent(*st, 3),
                    number_or_absent(*st, 4)};
}

std::vector<TicketDetail> load_visit_tickets(Connection& conn, std::string_view cluster_id,
                                             std::string_view activity_row_id,
                                             const std::optional<std::string>& end_city,
                                             std::string_view activity_date) {
  const std::string date(util::text::trim(activity_date));
  // A visit with a cluster is answered from the cluster alone: an empty result is returned as it
  // is, without trying the activity's ids or the ride-hailing ticket.
  if (!cluster_id.empty()) {
    std::string sql = std::string(kTicketColumns) +
                      "JOIN dwd_cluster_ticket ct ON t.ticket_record_id = ct.ticket_record_id WHERE ct.cluster_id = ?1";
    std::vector<std::string> params{std::string(cluster_id)};
    if (end_city) {
      // Whole city names, as every city filter compares them (眉山 is no 峨眉山).
      sql += " AND (t.dest_city LIKE ?2 OR t.origin_city LIKE ?2)";
      // The % goes at the end only, so 北京 also finds 北京市. Both comparisons share ?2, so one value
      // serves them.
      params.push_back(*end_city + "%");
    }
    if (!date.empty()) {
      // The date's number depends on the city filter: ?3 with it, ?2 without.
      sql += fmt::format(" AND +t.biz_start_date = ?{}", params.size() + 1);
      params.push_back(date);
    }
    sql += " ORDER BY t.biz_start_date DESC";
    auto st = conn.prepare(sql);
    if (!st) return {};
    for (std::size_t i = 0; i < params.size(); ++i)
      if (!st->bind(static_cast<int>(i) + 1, params[i])) return {};
    return collect_ticket_detail_rows(*st);
  }

  const auto ids = ticket_record_ids_of_activity(conn, activity_row_id);
  if (ids.empty()) return {};
  // Values must be pushed in the order their bare marks appear in the text: two ids take 1 and 2,
  // the city 3 and 4, the date 5. Each bare ? is its own parameter, so the city is pushed twice.
  std::vector<std::string> params = ids;
  std::string where = "t.ticket_record_id IN (" + placeholders(ids.size()) + ")";
  const std::string city = end_city ? std::string(util::text::trim(*end_city)) : std::string();
  if (!city.empty()) {
    where += " AND (t.dest_city LIKE ? OR t.origin_city LIKE ?)";
    params.push_back(city + "%");
    params.push_back(city + "%");
  }
  if (!date.empty()) {
    where += " AND +t.biz_start_date = ?";
    params.push_back(date);
  }
  std::vector<TicketDetail> rows;
  if (auto st = conn.prepare(std::string(kTicketColumns) + "WHERE " + where + " ORDER BY t.biz_start_date DESC")) {
    bool bound = true;
    // Stops at the first failed bind, and the query is then not run: SQLite would read an unbound
    // mark as NULL.
    for (std::size_t i = 0; bound && i < params.size(); ++i) bound = st->bind(static_cast<int>(i) + 1, params[i]).has_value();
    if (bound) rows = collect_ticket_detail_rows(*st);
  }
  if (!rows.empty()) return rows;
  // Reached when the facts gave no row for whatever reason, a failed statement included.
  return ride_hailing_ticket(conn, activity_row_id);
}

LocationVisit enrich_location_visit(Connection& conn, LocationVisit visit) {
  std::string cluster;
  if (visit.cluster_id && !visit.cluster_id->empty()) {
    cluster = *visit.cluster_id;
    logger::info("[DW Query] enrich_location_visit: cluster_id=" + cluster);
  }
  // The visit's end city and date narrow the ticket list only; the leg and the hotel may come from
  // another day of the same cluster.
  visit.transport_leg = load_visit_transport_leg(conn, cluster, visit.activity_row_id);
  visit.hotel = load_visit_hotel(conn, cluster, visit.activity_row_id);
  visit.tickets = load_visit_tickets(conn, cluster, visit.activity_row_id, visit.end_city, visit.activity_date);
  return visit;
}

}  // namespace kvr::ai::plan
