#include "ai/plan/dw_cluster_details.h"
#include "ai/plan/dw_ticket_details.h"

#include "ai/trip_cluster/cluster_rebuild.h"
#include "archive_record_service/id_list.h"
#include "city_mapping/hotel_name.h"
#include "db/refund_flag.h"
#include "util/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

namespace kvr::ai::plan {

namespace {

constexpr std::string_view kTicketRows =
    "SELECT ct.cluster_id, tf.ticket_record_id, tf.line_type, at.ticket_name, tf.biz_start_date, tf.biz_end_date, "
    "tf.amount, tf.origin_city, tf.dest_city, tf.service_provider, tf.flight_train_number, tf.hotel_name, "
    "tf.stay_nights, tf.departure_time, tf.arrival_time, tf.invoice_number, tf.refund_flag, at.created_at, "
    "at.ocr_content, at.local_path FROM dwd_cluster_ticket ct RIGHT JOIN dwd_ticket_fact tf ON ct.ticket_record_id = "
    "tf.ticket_record_id LEFT JOIN archive_tickets at ON tf.ticket_record_id = at.ticket_record_id WHERE ct.cluster_id "
    "IN ({}) AND at.deleted_at IS NULL ORDER BY ct.cluster_id, tf.biz_start_date ASC, tf.biz_end_date ASC";

// The hotel name of a night falls back, in order, to its stay's warehouse row,
// the night's end location and "酒店"; the name of the stay's folios comes
// first and is found by `StayFolioNames` (a whole-item match of the stay's
// folio list, which SQL's LIKE cannot express without wildcards in the ids).
constexpr std::string_view kHotelNightRows =
    "SELECT ta.cluster_id, ta.ticket_record_ids, 'hotel' as line_type, NULL as ticket_name, ta.activity_date as "
    "biz_start_date, ta.activity_date as biz_end_date, ta.amount, ta.start_city as origin_city, ta.end_city as "
    "dest_city, NULL as service_provider, NULL as flight_train_number, COALESCE((SELECT das.hotel_name FROM "
    "dwd_accommodation_stay das WHERE instr(ta.source_id, '_night_') > 0 AND das.stay_id = substr(ta.source_id, 1, "
    "instr(ta.source_id, '_night_') - 1) LIMIT 1), NULLIF(trim(ta.end_location), ''), '酒店') "
    "as hotel_name, NULL as stay_nights, ta.activity_start_time as departure_time, ta.activity_end_time as "
    "arrival_time, NULL as invoice_number, NULL as created_at, NULL as ocr_content, NULL as local_path, ta.source_id "
    "FROM dwd_trip_activity ta WHERE ta.cluster_id IN ({}) AND ta.activity_type = 'hotel_stay' ORDER BY ta.cluster_id, "
    "ta.activity_date ASC";

constexpr std::string_view kTransportRows =
    "SELECT ta.cluster_id, ta.ticket_record_ids, CASE WHEN ta.activity_type = 'flight' THEN 'flight' WHEN "
    "ta.activity_type = 'train' THEN 'train' WHEN ta.activity_type = 'transport' THEN 'train' ELSE ta.activity_type "
    "END as line_type, NULL as ticket_name, ta.activity_date as biz_start_date, ta.activity_date as biz_end_date, "
    "ta.amount, ta.start_city as origin_city, ta.end_city as dest_city, NULL as service_provider, NULL as "
    "flight_train_number, NULL as hotel_name, NULL as stay_nights, ta.activity_start_time as departure_time, "
    "ta.activity_end_time as arrival_time, NULL as invoice_number, NULL as created_at, NULL as ocr_content, NULL as "
    "local_path, ta.source_id FROM dwd_trip_activity ta WHERE ta.cluster_id IN ({}) AND ta.activity_type IN "
    "('flight', 'train', 'transport') ORDER BY ta.cluster_id, ta.activity_date ASC";

// Reads columns first..first+n into the detail's fields in the order of the
// shared layout (line_type .. arrival_time, invoice_number).
bool read_common(const util::sqlite::Statement& r, int c, TicketDetail& d) {
  return read_required_text(r, c, d.line_type) && read_optional_text(r, c + 1, d.ticket_name) &&
         read_required_text(r, c + 2, d.biz_date) && read_optional_text(r, c + 3, d.end_date) &&
         read_optional_number(r, c + 4, d.amount) && read_optional_text(r, c + 5, d.origin_city) &&
         read_optional_text(r, c + 6, d.dest_city) && read_optional_text(r, c + 7, d.service_provider) &&
         read_optional_text(r, c + 8, d.flight_train_number) && read_optional_text(r, c + 9, d.hotel_name) &&
         read_optional_i32(r, c + 10, d.stay_nights) && read_optional_text(r, c + 11, d.departure_time) &&
         read_optional_text(r, c + 12, d.arrival_time) && read_optional_text(r, c + 13, d.invoice_number);
}

using Statement = util::sqlite::Statement;

// Prepares `sql` with the ids bound in order.
util::sqlite::Result<Statement> prepare_ids(Connection& conn, const std::string& sql,
                                            const std::vector<std::string>& ids) {
  auto st = conn.prepare(sql);
  if (!st) return st;
  if (auto b = bind_texts(*st, 1, ids); !b) return std::unexpected(b.error());
  return st;
}

// The name a stay's nights take from its folios: of the live folios that the
// live stay lists as whole items of its folio list (the shared list reader:
// comma-separated, items trimmed, byte-exact), the one whose name is longest
// in characters, its name with spaces trimmed; none when there is no such
// folio or that name is blank or NULL (a NULL name is the shortest). Equal
// lengths keep the list's first. Each stay is read once per call.
class StayFolioNames {
 public:
  explicit StayFolioNames(Connection& conn) : conn_(conn) {}

  util::sqlite::Result<std::optional<std::string>> of(const std::string& stay_id) {
    if (auto it = memo_.find(stay_id); it != memo_.end()) return it->second;
    auto name = read(stay_id);
    if (name) memo_.emplace(stay_id, *name);
    return name;
  }

 private:
  util::sqlite::Result<std::optional<std::string>> read(const std::string& stay_id) {
    auto stay = conn_.prepare("SELECT related_folio_ids FROM hotel_stays WHERE stay_id = ?1 AND deleted_at IS NULL");
    if (!stay) return std::unexpected(stay.error());
    if (auto b = stay->bind(1, stay_id); !b) return std::unexpected(b.error());
    auto has = stay->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::optional<std::string>{};
    const auto folio_ids = archive_record_service::split_id_list(stay->column_text(0));
    // length() and trim() stay SQLite's, so a name counts and trims as before.
    auto folio = conn_.prepare(
        "SELECT length(hotel_name), NULLIF(trim(hotel_name), '') FROM hotel_folios WHERE folio_id = ?1 AND "
        "deleted_at IS NULL");
    if (!folio) return std::unexpected(folio.error());
    std::optional<std::int64_t> best_length;
    std::optional<std::string> best;
    bool found = false;
    for (const auto& id : folio_ids) {
      folio->reset();
      if (auto b = folio->bind(1, id); !b) return std::unexpected(b.error());
      auto row = folio->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) continue;
      const auto length = folio->column_int64(0);
      if (!found || (length && (!best_length || *length > *best_length))) {
        found = true;
        best_length = length;
        best = folio->column_text(1);
      }
    }
    return best;
  }

  Connection& conn_;
  std::unordered_map<std::string, std::optional<std::string>> memo_;
};

bool amount_greater(const std::optional<double>& a, const std::optional<double>& b) {
  // A NaN is never greater, and nothing is greater than a NaN.
  return a.value_or(0) > b.value_or(0);
}

}  // namespace

std::vector<std::string> parse_ticket_id_list(std::string_view text) {
  const std::string_view t = util::text::trim(text);
  if (t.empty()) return {};
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (j.is_array() && std::all_of(j.begin(), j.end(), [](const auto& e) { return e.is_string(); })) {
    std::vector<std::string> out;
    for (const auto& e : j) {
      const auto& s = e.template get_ref<const std::string&>();
      if (!util::text::trim(s).empty()) out.push_back(s);
    }
    return out;
  }
  return {std::string(t)};
}

std::string activity_ticket_record_id(const std::optional<std::string>& ticket_record_ids,
                                      const std::optional<std::string>& source_id) {
  if (ticket_record_ids) {
    auto ids = parse_ticket_id_list(*ticket_record_ids);
    if (!ids.empty()) return ids.front();
  }
  if (source_id && !util::text::trim(*source_id).empty()) return *source_id;
  return {};
}

std::optional<std::string> stay_id_from_source_id(const std::optional<std::string>& source_id) {
  if (!source_id) return std::nullopt;
  const auto at = source_id->find("_night_");
  if (at == std::string::npos) return std::nullopt;
  return source_id->substr(0, at);
}

std::optional<std::pair<std::string, TicketDetail>> map_cluster_ticket_row(const Statement& r) {
  std::pair<std::string, TicketDetail> out;
  auto& d = out.second;
  if (!read_required_text(r, 0, out.first) || !read_required_text(r, 1, d.ticket_record_id) || !read_common(r, 2, d) ||
      !read_optional_text(r, 16, d.refund_flag) || !read_optional_text(r, 17, d.created_at) ||
      !read_optional_text(r, 18, d.ocr_content) || !read_optional_text(r, 19, d.local_path))
    return std::nullopt;
  return out;
}

std::optional<std::pair<std::string, TicketDetail>> map_cluster_activity_row(const Statement& r) {
  std::pair<std::string, TicketDetail> out;
  auto& d = out.second;
  std::optional<std::string> ids;
  if (!read_required_text(r, 0, out.first) || !read_optional_text(r, 1, ids) || !read_common(r, 2, d) ||
      !read_optional_text(r, 16, d.created_at) || !read_optional_text(r, 17, d.ocr_content) ||
      !read_optional_text(r, 18, d.local_path) || !read_optional_text(r, 19, d.source_id))
    return std::nullopt;
  d.ticket_record_id = activity_ticket_record_id(ids, d.source_id);
  return out;
}

void normalize_cluster_hotel_names(std::vector<TicketDetail>& rows) {
  for (auto& d : rows) {
    if (d.line_type != "hotel" || !d.hotel_name) continue;
    const std::string trimmed(util::text::trim(*d.hotel_name));
    if (trimmed.empty()) {
      d.hotel_name.reset();
      continue;
    }
    const std::string normalized = city_mapping::normalize_hotel_name(trimmed);
    d.hotel_name = util::text::trim(normalized).empty() ? trimmed : normalized;
  }
}

namespace {

// Whether a row is told apart from the others of its day by its ticket:
// invoices that no activity row stands for (a hotel's, a ride's, a meal's),
// a ticket the trips read refunded (its rebooking of the same route that day
// is another ticket; any other flag, 正常 or a change, is a ticket like any),
// and any row but a hotel night that names no route, which no second reading
// of the same ticket could be known by.
bool keyed_by_ticket(const TicketDetail& r) {
  if (r.line_type == "hotel_invoice" || r.line_type == "ride_hailing_invoice" || r.line_type == "dining_invoice")
    return true;
  if (db::is_refunded_flag(r.refund_flag)) return true;
  return r.line_type != "hotel" && !r.origin_city && !r.dest_city;
}

}  // namespace

std::vector<TicketDetail> assemble_cluster_details(std::vector<TicketDetail> rows) {
  auto by_date = [](std::vector<TicketDetail>& v) {
    std::stable_sort(v.begin(), v.end(), [](const TicketDetail& a, const TicketDetail& b) { return a.biz_date < b.biz_date; });
  };
  std::vector<TicketDetail> a, c;
  std::map<std::string, std::vector<TicketDetail>> stays;
  for (auto& d : rows) {
    if (d.line_type != "hotel") {
      a.push_back(std::move(d));
    } else if (auto stay = stay_id_from_source_id(d.source_id)) {
      stays[*stay].push_back(std::move(d));
    } else {
      c.push_back(std::move(d));
    }
  }
  using Key = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
  std::vector<Key> stay_keys;
  std::vector<TicketDetail> stay_rows;
  for (auto& [id, nights] : stays) {
    by_date(nights);
    TicketDetail row = nights.front();
    const auto& last = nights.back();
    row.end_date = last.end_date ? last.end_date : std::optional<std::string>(last.biz_date);
    double sum = 0;
    for (const auto& n : nights)
      if (n.amount) sum += *n.amount;
    row.amount = sum > 0 ? std::optional<double>(sum) : std::nullopt;
    row.stay_nights = static_cast<std::int32_t>(nights.size());
    stay_keys.emplace_back(row.biz_date, row.origin_city, row.dest_city);
    stay_rows.push_back(std::move(row));
  }
  std::vector<TicketDetail> list = std::move(a);
  for (auto& r : stay_rows) list.push_back(std::move(r));
  for (auto& r : c) {
    const Key k{r.biz_date, r.origin_city, r.dest_city};
    if (std::find(stay_keys.begin(), stay_keys.end(), k) == stay_keys.end()) list.push_back(std::move(r));
  }
  by_date(list);

  // De-duplicate by (line_type, date, cities); a better hotel row replaces the earlier one in place.
  // Some rows are told apart by their ticket (keyed_by_ticket): a stay's
  // second invoice of the same date and city is another invoice, and ride
  // and meal invoices carry no route, so every ride or meal of a day would
  // otherwise be one; the trip's total counts each of them.
  using DedupKey =
      std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>, std::string>;
  std::map<DedupKey, std::size_t> seen;
  std::vector<TicketDetail> out;
  for (auto& r : list) {
    DedupKey key{r.line_type, r.biz_date, r.origin_city, r.dest_city,
                 keyed_by_ticket(r) ? r.ticket_record_id : std::string()};
    auto it = seen.find(key);
    if (it == seen.end()) {
      seen.emplace(std::move(key), out.size());
      out.push_back(std::move(r));
      continue;
    }
    if (r.line_type != "hotel") continue;
    TicketDetail& kept = out[it->second];
    const bool r_stay = stay_id_from_source_id(r.source_id).has_value();
    const bool k_stay = stay_id_from_source_id(kept.source_id).has_value();
    bool better = false;
    if (r_stay && !k_stay) {
      better = true;
    } else if (r_stay == k_stay) {
      const auto rn = r.stay_nights.value_or(0), kn = kept.stay_nights.value_or(0);
      better = rn > kn || (rn == kn && amount_greater(r.amount, kept.amount));
    }
    if (better) kept = std::move(r);
  }
  by_date(out);
  return out;
}

std::expected<std::unordered_map<std::string, std::vector<TicketDetail>>, std::string>
ticket_details_for_clusters_batch(Connection& conn, const std::vector<std::string>& cluster_ids) {
  std::unordered_map<std::string, std::vector<TicketDetail>> lists;
  if (cluster_ids.empty()) return lists;
  dw_info(fmt::format("[DW Query] ticket_details_for_clusters_batch: {} clusters", cluster_ids.size()));
  for (const auto& id : cluster_ids) (void)trip_cluster::attach_hotel_stays_to_cluster(conn, id);

  const std::string in = placeholders(cluster_ids.size());
  std::unordered_map<std::string, std::pair<std::string, std::string>> ranges;
  {
    auto st = prepare_ids(conn,
                          fmt::format("SELECT cluster_id, cluster_start_date, cluster_end_date FROM dwd_cluster_ticket "
                                      "WHERE cluster_id IN ({})",
                                      in),
                          cluster_ids);
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      std::string id, s, e;
      if (read_required_text(*st, 0, id) && read_required_text(*st, 1, s) && read_required_text(*st, 2, e))
        ranges[id] = {s, e};
    }
  }
  std::vector<std::string> order;  // clusters in order of first row
  auto append = [&](std::string id, TicketDetail d) {
    auto [it, fresh] = lists.try_emplace(id);
    if (fresh) order.push_back(id);
    it->second.push_back(std::move(d));
  };
  struct RowSet {
    std::string_view sql;
    bool activity;
    bool nights;
  };
  StayFolioNames folio_names(conn);
  // A train's or flight's activity row is a second reading of its ticket:
  // where the trip's fact rows hold the ticket it names (the first id of its
  // list), the fact row alone stands for it, whatever the two say of the
  // route or the refund, so no ticket is listed or added twice.
  std::unordered_set<std::string> fact_tickets;
  for (const RowSet& set : {RowSet{kTicketRows, false, false}, RowSet{kHotelNightRows, true, true},
                            RowSet{kTransportRows, true, false}}) {
    auto st = prepare_ids(conn, fmt::format(fmt::runtime(set.sql), in), cluster_ids);
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      auto row = set.activity ? map_cluster_activity_row(*st) : map_cluster_ticket_row(*st);
      if (!row) continue;
      if (!set.activity) {
        fact_tickets.insert(row->first + '\n' + row->second.ticket_record_id);
      } else if (!set.nights && fact_tickets.contains(row->first + '\n' + row->second.ticket_record_id)) {
        continue;
      }
      if (set.nights) {
        auto r = ranges.find(row->first);
        if (r != ranges.end() && (row->second.biz_date < r->second.first || row->second.biz_date > r->second.second))
          continue;
        if (auto stay = stay_id_from_source_id(row->second.source_id)) {
          auto name = folio_names.of(*stay);
          if (!name) return std::unexpected(name.error());
          if (*name) row->second.hotel_name = std::move(*name);
        }
      }
      append(std::move(row->first), std::move(row->second));
    }
  }
  std::size_t entries = 0;
  for (const auto& id : order) {
    auto& rows = lists[id];
    normalize_cluster_hotel_names(rows);
    rows = assemble_cluster_details(std::move(rows));
    if (auto f = fill_purchaser_fields(conn, rows); !f) return std::unexpected(f.error().text());
    entries += rows.size();
  }
  dw_info(fmt::format("[DW Query] ticket_details_for_clusters_batch done: {} clusters -> {} entries", cluster_ids.size(),
                      entries));
  return lists;
}

}  // namespace kvr::ai::plan
