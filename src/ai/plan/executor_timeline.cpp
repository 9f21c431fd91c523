// The plain trip timeline: one item per trip cluster overlapping the window,
// with its first transport leg, hotel summary, nights, amount, visited cities
// and ticket details.
#include "ai/plan/dw_cluster.h"
#include "ai/plan/dw_cluster_details.h"
#include "ai/plan/executor.h"
#include "ai/plan/executor_internal.h"
#include "ai/plan/presentation/presentation_helpers.h"
#include "ai/trip_cluster/home_city.h"
#include "city_mapping/stations.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace kvr::ai::plan {
namespace {

using namespace executor_detail;
using util::sqlite::Statement;

// hotel_nights does not come from the cluster query; trip_timeline fills it from the trip's stays
// before build_item copies it.
struct ClusterRow {
  std::string cluster_id, start_date, end_date;
  std::optional<std::string> cluster_city;
  std::int64_t ticket_count = 0;
  std::optional<double> total_amount;
  std::int32_t hotel_nights = 0;
};

struct FirstTransport {
  std::optional<std::string> line_type, number, departure_time, arrival_time;
};

// The name and check-out date belong to the trip's first stay, while stay_nights adds up all of
// its stays.
struct HotelSummary {
  std::optional<std::string> hotel_name, check_out_date;
  std::optional<std::int32_t> stay_nights;
};

// The order by start date within a cluster is what lets read_first_transport keep the first row it
// sees as the earliest leg. The braces take the placeholders for the cluster ids.
constexpr std::string_view kTransportRows = R"(SELECT ct.cluster_id, t.line_type, t.flight_train_number, t.departure_time, t.arrival_time
        FROM dwd_ticket_fact t
        JOIN dwd_cluster_ticket ct ON t.ticket_record_id = ct.ticket_record_id
        WHERE ct.cluster_id IN ({}) AND t.line_type IN ('flight', 'train')
        ORDER BY ct.cluster_id, t.biz_start_date ASC)";

// The stay id is the part of source_id before "_night_": "S12_night_2" gives "S12". The joins
// repeat a stay for each ticket and each night, so a stay of three nights in a trip of four
// tickets comes up 12 times; the GROUP BY folds these into one row, without which its nights would
// be summed 12 times.
constexpr std::string_view kHotelRows = R"(SELECT ct.cluster_id, hs.hotel_name_cn, hs.stay_end_date, hs.nights
        FROM dwd_cluster_ticket ct
        JOIN dwd_trip_activity ta ON ta.cluster_id = ct.cluster_id
            AND ta.activity_type = 'hotel_stay'
            AND instr(ta.source_id, '_night_') > 0
        JOIN hotel_stays hs ON hs.stay_id = substr(ta.source_id, 1, instr(ta.source_id, '_night_') - 1)
            AND hs.deleted_at IS NULL
        WHERE ct.cluster_id IN ({})
        GROUP BY ct.cluster_id, hs.stay_id, hs.hotel_name_cn, hs.stay_end_date, hs.nights
        ORDER BY ct.cluster_id, hs.stay_start_date ASC)";

// Reads the clusters that overlap the window, earliest first, so the limit cuts off the latest
// trips.
std::expected<std::vector<ClusterRow>, PlanExecError> read_cluster_rows(Connection& conn, const std::string& start,
                                                                       const std::string& end,
                                                                       const std::optional<std::string>& city,
                                                                       std::uint32_t limit) {
  CityCondition condition;
  if (city) condition = build_city_filter_sql(conn, *city, 3);
  // Parameters 1 and 2 are the dates, the city patterns start at 3 and the limit follows them: two
  // patterns take 3 and 4 and put the limit at 5, no pattern puts it at 3. The start number passed
  // to build_city_filter_sql and the bind loop below must agree with this.
  const int limit_param = 3 + static_cast<int>(condition.patterns.size());
  // A trip overlaps when it starts no later than the window's end and ends no earlier than its
  // start, so one from 30 January to 2 February shows up in both months. The LEFT JOIN keeps
  // tickets without a fact row: they count as tickets but add no amount.
  const std::string sql = fmt::format(
      "SELECT ct.cluster_id, ct.cluster_start_date, ct.cluster_end_date, ct.cluster_city, "
      "COUNT(DISTINCT ct.ticket_record_id) AS ticket_count, COALESCE(SUM(tf.amount), 0) AS total_amount "
      "FROM dwd_cluster_ticket ct LEFT JOIN dwd_ticket_fact tf ON ct.ticket_record_id = tf.ticket_record_id "
      "WHERE ct.cluster_start_date <= ?2 AND ct.cluster_end_date >= ?1 {} "
      "GROUP BY ct.cluster_id, ct.cluster_start_date, ct.cluster_end_date, ct.cluster_city "
      "ORDER BY ct.cluster_start_date ASC LIMIT ?{}",
      condition.sql, limit_param);
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(PlanExecError::database(st.error()));
  auto bound = st->bind_all(start, end);
  for (std::size_t i = 0; bound && i < condition.patterns.size(); ++i)
    bound = st->bind(3 + static_cast<int>(i), condition.patterns[i]);
  if (bound) bound = st->bind(limit_param, static_cast<std::int64_t>(limit));
  if (!bound) return std::unexpected(PlanExecError::database(bound.error()));
  std::vector<ClusterRow> rows;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(PlanExecError::database(has.error()));
    if (!*has) return rows;
    ClusterRow r;
    std::optional<double> amount;
    // A row with an unreadable column is skipped here, whereas the lookups below turn one into an
    // error. The skipped row has still used up a place in the limit. The type check on column 4 is
    // also what allows its value to be dereferenced below.
    if (!read_required_text(*st, 0, r.cluster_id) || !read_required_text(*st, 1, r.start_date) ||
        !read_required_text(*st, 2, r.end_date) || !read_optional_text(*st, 3, r.cluster_city) ||
        st->column_type(4) != SQLITE_INTEGER || !read_optional_number(*st, 5, amount))
      continue;
    r.ticket_count = *st->column_int64(4);
    r.total_amount = amount;
    rows.push_back(std::move(r));
  }
}

// `ids` must not be empty, which trip_timeline ensures by skipping these reads when there are no
// trips. The shape is formatted at run time, so its single pair of braces is not checked by the
// compiler.
std::expected<Statement, PlanExecError> prepare_for_ids(Connection& conn, std::string_view shape,
                                                        const std::vector<std::string>& ids) {
  auto st = conn.prepare(fmt::format(fmt::runtime(shape), placeholders(ids.size())));
  if (!st) return std::unexpected(PlanExecError::database(st.error()));
  if (auto b = bind_texts(*st, 1, ids); !b) return std::unexpected(PlanExecError::database(b.error()));
  return std::move(*st);
}

PlanExecError unreadable_column(const Statement& st, int col) {
  return PlanExecError::database(fmt::format("Invalid column type at index: {}, name: {}", col, st.column_name(col)));
}

// Runs the lookup statement over the cluster ids and hands each row to
// `take`, whose false names an unreadable column; a failed step, or a column
// that does not read, is the error.
template <class Take>
std::expected<void, PlanExecError> each_lookup_row(Connection& conn, std::string_view shape,
                                                   const std::vector<std::string>& ids, Take take) {
  auto st = prepare_for_ids(conn, shape, ids);
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(PlanExecError::database(has.error()));
    if (!*has) return {};
    // `take` sets this to the column it could not read before it returns false; the error text is
    // built from it.
    int bad = -1;
    if (!take(*st, bad)) return std::unexpected(unreadable_column(*st, bad));
  }
}

// The first row of a cluster is kept whole: a null number in the earliest leg is not filled from a
// later one. A cluster without a flight or train has no entry.
std::expected<std::unordered_map<std::string, FirstTransport>, PlanExecError> read_first_transport(
    Connection& conn, const std::vector<std::string>& ids) {
  std::unordered_map<std::string, FirstTransport> out;
  auto done = each_lookup_row(conn, kTransportRows, ids, [&](const Statement& st, int& bad) {
    std::string id;
    FirstTransport t;
    std::optional<std::string>* cols[] = {&t.line_type, &t.number, &t.departure_time, &t.arrival_time};
    if (!read_required_text(st, 0, id)) return (bad = 0, false);
    for (int c = 1; c <= 4; ++c)
      if (!read_optional_text(st, c, *cols[c - 1])) return (bad = c, false);
    out.try_emplace(std::move(id), std::move(t));  // the earliest leg wins
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

std::expected<std::unordered_map<std::string, HotelSummary>, PlanExecError> read_hotel_summaries(
    Connection& conn, const std::vector<std::string>& ids) {
  std::unordered_map<std::string, HotelSummary> out;
  auto done = each_lookup_row(conn, kHotelRows, ids, [&](const Statement& st, int& bad) {
    std::string id;
    std::optional<std::string> name, check_out;
    std::optional<std::int32_t> nights;
    if (!read_required_text(st, 0, id)) return (bad = 0, false);
    if (!read_optional_text(st, 1, name)) return (bad = 1, false);
    if (!read_optional_text(st, 2, check_out)) return (bad = 2, false);
    if (!read_optional_i32(st, 3, nights)) return (bad = 3, false);
    const std::int32_t n = nights.value_or(0);
    auto [it, first] = out.try_emplace(std::move(id));
    // The first stay sets the name and check-out date, and its nights only when there is at least
    // one. Stays of 2 and 3 nights give 5; a single stay of 0 nights leaves the value unset.
    if (first)
      it->second = HotelSummary{std::move(name), std::move(check_out),
                                n >= 1 ? std::optional<std::int32_t>(n) : std::nullopt};
    else  // from the second stay on the sum is shown, even when it is 0
      it->second.stay_nights = it->second.stay_nights.value_or(0) + n;
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// The stay book and each trip's stays in it.
std::expected<void, PlanExecError> read_trip_stays(Connection& conn, const std::vector<std::string>& ids,
                                                   StayBook& book,
                                                   std::unordered_map<std::string, ClusterStays>& stays) {
  // The book has to be read first, because read_cluster_stays works from it. If that second read
  // fails, `book` is already filled and `stays` is untouched.
  auto b = read_stay_book(conn);
  if (!b) return std::unexpected(PlanExecError::from_dw(b.error()));
  book = std::move(*b);
  auto s = read_cluster_stays(conn, book, ids);
  if (!s) return std::unexpected(PlanExecError::from_dw(s.error()));
  stays = std::move(*s);
  return {};
}

// Negative counts become 0 and counts above INT32_MAX are capped, so the narrowing cast cannot
// change the value.
std::int32_t clamp_nights(std::int64_t n) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, INT32_MAX)); }

// Station or city text to the city the visited-city list compares.
std::string place_city(std::string_view text) {
  // Blank text gives an empty string. Otherwise the city is taken from the station text first, and
  // station_to_city is asked only when that finds nothing.
  const std::string trimmed(util::text::trim(text));
  if (trimmed.empty()) return {};
  std::string city = city_mapping::extract_city_from_station(trimmed);
  if (city.empty()) city = city_mapping::station_to_city(trimmed);
  return city;
}

// A trip that ends in the city where it began has that city as its origin: 上海 to 北京 and back gives
// 上海. Otherwise the home city is used, or nothing when that is unknown. `listed` must be in date
// order, since only its ends are compared.
std::optional<std::string> trip_origin(const std::vector<const TicketDetail*>& listed,
                                       const std::optional<std::string>& home_city) {
  std::vector<const TicketDetail*> legs;
  for (const auto* t : listed)
    if (t->line_type == "flight" || t->line_type == "train") legs.push_back(t);
  std::optional<std::string> first, last;
  // With fewer than two flight or train legs, the ends of the whole ticket list are compared
  // instead; a single ticket is then compared with itself, its origin against its destination.
  if (legs.size() >= 2) {
    first = legs.front()->origin_city;
    last = legs.back()->dest_city;
  } else if (!listed.empty()) {
    first = listed.front()->origin_city;
    last = listed.back()->dest_city;
  }
  if (first && last) {
    const std::string_view a = util::text::trim(*first), b = util::text::trim(*last);
    if (!a.empty() && !b.empty() && trip_cluster::is_same_city(a, b)) return trip_cluster::normalize_place_to_city(a);
  }
  if (home_city) return trip_cluster::normalize_place_to_city(*home_city);
  return std::nullopt;
}

// Lists each city once, in the order it is first met, and leaves out the trip's origin. Without an
// origin no city is left out.
std::vector<std::string> visited_cities(const std::vector<const TicketDetail*>& listed,
                                        const std::optional<std::string>& origin) {
  const std::string origin_city = origin ? place_city(*origin) : std::string();
  std::vector<std::string> out;
  for (const auto* t : listed) {
    // The order within a ticket decides the order of the list: flights, trains and hotels give
    // their origin first, other tickets their destination.
    const bool origin_first = t->line_type == "flight" || t->line_type == "train" || t->line_type == "hotel";
    for (const auto* place : origin_first ? std::array{&t->origin_city, &t->dest_city}
                                          : std::array{&t->dest_city, &t->origin_city}) {
      if (!*place) continue;
      const std::string city = place_city(**place);
      if (city.empty()) continue;
      if (origin) {
        // The city goes through place_city again before it is compared with the origin. If that
        // gives an empty text, it is not taken for the origin and stays in the list.
        const std::string normalised = place_city(city);
        if (!normalised.empty() && normalised == origin_city) continue;
      }
      if (std::ranges::find(out, city) == out.end()) out.push_back(city);
    }
  }
  return out;
}

// A null pointer means the trip has no data of that kind, and the fields it would fill keep their
// defaults.
TimelineItem build_item(const ClusterRow& row, const std::vector<TicketDetail>* details, const StayBook& book,
                        const ClusterStays* stays, const FirstTransport* transport, const HotelSummary* hotel,
                        const std::optional<std::string>& home_city) {
  TimelineItem item;
  item.cluster_id = row.cluster_id;
  item.cluster_name = "出差-" + row.start_date;
  item.start_date = row.start_date;
  item.end_date = row.end_date;
  if (details) item.ticket_details = *details;

  auto listed = listed_tickets(item.ticket_details);
  // Only the pointers are sorted, so ticket_details keeps its own order, and tickets of the same
  // date stay as they were. trip_origin and visited_cities both depend on this order. The pointers
  // refer into item.ticket_details, which must not change while `listed` is in use.
  std::ranges::stable_sort(listed, [](const TicketDetail* a, const TicketDetail* b) { return a->biz_date < b->biz_date; });

  // The hotel rows of the warehouse's stays are counted stay by stay instead.
  if (item.ticket_details.empty()) {
    item.total_amount = row.total_amount;
  } else {
    double base = 0;
    for (const auto* t : listed) {
      // A hotel ticket whose stay is in the book is left out of the base because hotel_spend
      // covers stays: with a flight of 800, such a hotel ticket of 600 and a hotel_spend of 600,
      // the total is 1400 and not 2000. Hotel tickets without a stay in the book keep their own
      // amount.
      const auto stay = t->line_type == "hotel" ? stay_id_from_source_id(t->source_id) : std::nullopt;
      if (!stay || !book.by_id.contains(*stay)) base += t->amount.value_or(0);
    }
    item.total_amount = base + (stays ? hotel_spend(book, stays->stays, stays->invoices) : 0.0);
  }
  item.total_tickets = listed.empty() ? row.ticket_count : static_cast<std::int64_t>(listed.size());

  const auto origin = trip_origin(listed, home_city);
  const auto cities = visited_cities(listed, origin);
  // The cluster's own city is used only when the tickets name no city besides the origin.
  if (cities.empty()) {
    item.city_name = row.cluster_city;
  } else {
    std::string joined;
    for (const auto& c : cities) joined += (joined.empty() ? "" : "、") + c;
    item.city_name = joined;
  }
  item.hotel_nights = row.hotel_nights;
  if (transport) {
    item.transport_type = transport->line_type;
    item.transport_number = transport->number;
    item.departure_time = transport->departure_time;
    item.arrival_time = transport->arrival_time;
  }
  if (hotel) {
    item.hotel_name = hotel->hotel_name;
    item.check_out_date = hotel->check_out_date;
    item.stay_nights = hotel->stay_nights;
  }
  return item;
}

// The nights and hotel name the item's own hotel rows show win over the reads'.
void apply_detail_hotel_rows(TimelineItem& item) {
  const std::int32_t n = presentation::count_hotel_nights_in_details(item.ticket_details);
  // hotel_nights is replaced even by a smaller count, but stay_nights is only ever raised. With 2
  // nights in the details, hotel_nights 3 becomes 2, stay_nights 1 becomes 2 and stay_nights 5
  // stays. A count of 0 changes neither.
  if (n >= 1) {
    item.hotel_nights = n;
    if (!item.stay_nights || *item.stay_nights < n) item.stay_nights = n;
  }
  // An empty name is treated as missing. The first hotel row decides, even when it has no name
  // itself; later rows are not searched.
  if (!item.hotel_name || item.hotel_name->empty()) {
    item.hotel_name.reset();
    for (const auto& d : item.ticket_details)
      if (d.line_type == "hotel") {
        item.hotel_name = d.hotel_name;
        break;
      }
  }
}

}  // namespace

// A failed read of the window, trips, details, transport, hotels or stays ends the call with an
// error; no partial timeline is returned.
std::expected<TripTimelineResult, PlanExecError> trip_timeline(const QueryPlan& plan, Connection& conn) {
  auto window = whole_span_or_range(conn, plan.time, "时间范围未指定，请提供查询的时间范围");
  if (!window) return std::unexpected(window.error());
  // The plan's own city goes before the cluster filter's; with neither, trips to all cities are
  // read.
  const std::optional<std::string> city = plan.scopes.city ? plan.scopes.city : plan.scopes.cluster_filter.city;
  const std::uint32_t limit = plan.limits.max_rows.value_or(50);
  logger::info(fmt::format("[DW Query] trip_timeline: start={}, end={}, city={}", window->start, window->end,
                           debug_text(city)));

  auto rows = read_cluster_rows(conn, window->start, window->end, city, limit);
  if (!rows) return std::unexpected(rows.error());
  std::optional<std::string> home_city;
  // A failed lookup is tolerated, since the home city serves only as the fallback origin of trips
  // that do not end where they began.
  if (auto home = trip_cluster::identify_home_city(conn); home) home_city = *home;

  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.cluster_id);
  // The details attach the stays of each trip first, so that the hotel
  // summaries and the stays below already see them.
  auto details = ticket_details_for_clusters_batch(conn, ids);
  if (!details) return std::unexpected(PlanExecError::database(details.error()));
  std::unordered_map<std::string, FirstTransport> transport;
  std::unordered_map<std::string, HotelSummary> hotels;
  StayBook book;
  std::unordered_map<std::string, ClusterStays> stays;
  // Without trips the id list in these statements would be empty, so the reads are skipped and the
  // maps stay empty.
  if (!ids.empty()) {
    auto t = read_first_transport(conn, ids);
    if (!t) return std::unexpected(t.error());
    transport = std::move(*t);
    auto h = read_hotel_summaries(conn, ids);
    if (!h) return std::unexpected(h.error());
    hotels = std::move(*h);
    if (auto r = read_trip_stays(conn, ids, book, stays); !r) return std::unexpected(r.error());
  }

  TripTimelineResult out;
  for (auto& r : *rows) {
    // Gives a pointer into the map, or null when the trip has no entry. The maps must not be
    // changed while these pointers are in use.
    auto find = [&](auto& map) { auto it = map.find(r.cluster_id); return it == map.end() ? nullptr : &it->second; };
    const ClusterStays* trip_stays = find(stays);
    // Each stay's own nights once.
    r.hotel_nights = trip_stays ? clamp_nights(stays_nights(book, trip_stays->stays)) : 0;
    out.items.push_back(build_item(r, find(*details), book, trip_stays, find(transport), find(hotels), home_city));
  }
  // Runs on finished items, because it corrects the nights and hotel name that build_item set,
  // using the ticket details stored in the item.
  for (auto& item : out.items) apply_detail_hotel_rows(item);
  out.hit_count = out.items.size();
  return out;
}

}  // namespace kvr::ai::plan
