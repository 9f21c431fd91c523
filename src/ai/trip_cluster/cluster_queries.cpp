#include "ai/trip_cluster/cluster_queries.h"

#include "ai/statistics/trip_places.h"
#include "db/rows.h"
#include "db/sql_order_key.h"
#include "util/json_reader.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <cstring>

namespace kvr::ai::trip_cluster {
namespace {

using util::sqlite::Connection;

std::string_view summary_label(std::string_view raw) {
  if (raw == "ride_hailing_itinerary") return "网约车";
  if (raw == "hotel_invoice" || raw == "hotel_folio") return "酒店发票";
  const std::string_view t = util::text::trim(raw);
  if (t == "飞机行程单" || t == "flight_ticket" || t == "机票" || t == "flight") return "机票";
  if (raw == "train" || raw == "train_ticket") return "火车票";
  return "其他票据";
}

// The members of cluster ?1 whose archive ticket is live. Their key order is
// ticket date, then the ticket's archive time, then the order in which it
// was archived (rowid): the trip's own read sorts by it in SQL, the list
// sorts each trip's members in C++ (MemberKey), where SQLite's sorter would
// copy every row with its text. CROSS JOIN keeps the link table's key
// driving the read: left to itself the planner walks every live ticket per
// trip by the liveness index.
#define KVR_MEMBER_SELECT                                                                                          \
  "SELECT ct.ticket_record_id, at.ticket_name, at.ticket_type, ct.ticket_date, at.ocr_content, at.created_at, "  \
  "at.rowid FROM cluster_tickets ct CROSS JOIN archive_tickets at ON at.ticket_record_id = ct.ticket_record_id " \
  "WHERE ct.cluster_id = ?1 AND at.deleted_at IS NULL"
constexpr std::string_view kMembers = KVR_MEMBER_SELECT;
constexpr std::string_view kMembersInKeyOrder =
    KVR_MEMBER_SELECT " ORDER BY ct.cluster_id, ct.ticket_date ASC, at.created_at ASC, at.rowid ASC";
#undef KVR_MEMBER_SELECT

// A member row as the statement gives it: views into the row, valid until
// the next step.
struct MemberRow {
  std::string_view id, name, type;
  std::optional<std::string_view> date, ocr;
};

// A member's place in its trip's key order.
struct MemberKey {
  db::SqlOrderKey date, created;
  std::int64_t rowid = 0;

  static MemberKey read(const util::sqlite::Statement& st) {
    return {db::SqlOrderKey::read(st, 3), db::SqlOrderKey::read(st, 5), st.column_int64(6).value_or(0)};
  }
  friend bool operator<(const MemberKey& a, const MemberKey& b) {
    if (a.date < b.date || b.date < a.date) return a.date < b.date;
    if (a.created < b.created || b.created < a.created) return a.created < b.created;
    return a.rowid < b.rowid;
  }
};

// Steps through the statement's rows; `sink(row)` takes each, the statement
// still on it. The columns are read in the order of kMembers, and the
// first one that cannot be read fails the whole read.
template <class Sink>
std::expected<void, std::string> read_member_rows(util::sqlite::Statement& st, Sink&& sink) {
  while (true) {
    auto has = st.step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return {};
    MemberRow row;
    for (auto [col, field] : {std::pair{0, &row.id}, {1, &row.name}, {2, &row.type}}) {
      auto v = db::read_required_text_view(st, col);
      if (!v) return std::unexpected(v.error());
      *field = *v;
    }
    for (auto [col, field] : {std::pair{3, &row.date}, {4, &row.ocr}}) {
      auto v = db::read_optional_text_view(st, col);
      if (!v) return std::unexpected(v.error());
      *field = *v;
    }
    sink(row);
  }
}

OptText owned(std::optional<std::string_view> v) { return v ? OptText(std::string(*v)) : OptText(); }

void append_text(std::string& out, std::optional<std::string_view> v) {
  if (v)
    util::json::write_string(out, *v);
  else
    out += "null";
}

void append_key(std::string& out, std::string_view key) {
  out.push_back('"');
  out += key;
  out += "\":";
}

// One listed ticket, keys in sorted order as the page has always had them.
void append_ticket_json(std::string& out, std::optional<std::string_view> ocr, std::optional<std::string_view> date,
                        std::string_view name, std::string_view id, std::string_view type) {
  out += "{\"ocr_content\":";
  append_text(out, ocr);
  out += ",\"ticket_date\":";
  append_text(out, date);
  out += ",\"ticket_name\":";
  util::json::write_string(out, name);
  out += ",\"ticket_record_id\":";
  util::json::write_string(out, id);
  out += ",\"ticket_type\":";
  util::json::write_string(out, type);
  out.push_back('}');
}

std::optional<std::string_view> view_of(const OptText& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// `{"cluster":{...},"tickets":[` for the trip.
void append_cluster_head(std::string& out, const TripClusterRecord& r) {
  out += "{\"cluster\":{";
  auto text = [&](std::string_view key, const OptText& v, bool first = false) {
    if (!first) out.push_back(',');
    append_key(out, key);
    append_text(out, view_of(v));
  };
  text("city_name", r.city_name, true);
  text("cluster_id", r.cluster_id);
  text("cluster_name", r.cluster_name);
  text("created_at", r.created_at);
  text("deleted_at", r.deleted_at);
  text("end_date", r.end_date);
  text("start_date", r.start_date);
  out += ",\"summary_embedding\":";
  if (r.summary_embedding) {
    out.push_back('[');
    for (std::size_t i = 0; i < r.summary_embedding->size(); ++i) {
      if (i) out.push_back(',');
      out += fmt::format_int((*r.summary_embedding)[i]).str();
    }
    out.push_back(']');
  } else {
    out += "null";
  }
  text("summary_text", r.summary_text);
  text("total_amount", r.total_amount);
  out += ",\"total_tickets\":";
  out += r.total_tickets ? fmt::format_int(*r.total_tickets).str() : std::string("null");
  text("updated_at", r.updated_at);
  out += "},\"tickets\":[";
}

// {"cluster":{...},"tickets":[...]} of one trip; `ticket(out, i)` writes its
// i-th ticket's object.
template <class WriteTicket>
void append_trip_json(std::string& out, const TripClusterRecord& r, std::size_t tickets, WriteTicket&& ticket) {
  append_cluster_head(out, r);
  for (std::size_t i = 0; i < tickets; ++i) {
    if (i) out.push_back(',');
    ticket(out, i);
  }
  out += "]}";
}

// The live trips with an id, in list order.
std::expected<std::vector<TripClusterRecord>, std::string> listed_trips(Connection& conn) {
  auto clusters = list_trip_clusters(conn);
  if (!clusters) return std::unexpected(clusters.error());
  std::erase_if(*clusters, [](const TripClusterRecord& c) { return !c.cluster_id; });
  return clusters;
}

// Reads the trips' members trip by trip, in list order, each trip's by a
// seek of the link table's cluster index. `take(statement, row)` turns a row
// into an item while the statement is on it; `done(k, items)` then gets trip
// k's items in key order (the vector is reused for the next trip).
template <class Take, class Done>
std::expected<void, std::string> each_trip_in_key_order(Connection& conn, const std::vector<TripClusterRecord>& trips,
                                                        Take&& take, Done&& done) {
  using Item = std::invoke_result_t<Take&, const util::sqlite::Statement&, const MemberRow&>;
  auto st = conn.prepare(kMembers);
  if (!st) return std::unexpected(st.error());
  std::vector<std::pair<MemberKey, Item>> items;
  for (std::size_t k = 0; k < trips.size(); ++k) {
    st->reset();
    if (auto b = st->bind(1, *trips[k].cluster_id); !b) return std::unexpected(b.error());
    items.clear();
    auto read = read_member_rows(*st, [&](const MemberRow& row) {
      Item item = take(std::as_const(*st), row);
      items.emplace_back(MemberKey::read(*st), std::move(item));
    });
    if (!read) return std::unexpected(read.error());
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    done(k, items);
  }
  return {};
}

// Runs `read` in one read transaction unless the caller holds one, so that
// the list and every trip's members come from one state of the database.
template <class Read>
auto in_one_state(Connection& conn, Read&& read) -> std::invoke_result_t<Read&> {
  if (conn.in_transaction()) return read();
  auto tx = util::sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  auto r = read();
  tx->rollback();  // nothing was written
  return r;
}

ClusterTicket ticket_of(const MemberRow& r) {
  return {std::string(r.id), std::string(r.name), std::string(r.type), owned(r.date), owned(r.ocr)};
}

std::expected<std::vector<TripClusterWithTickets>, std::string> list_with_tickets(Connection& conn) {
  auto trips = listed_trips(conn);
  if (!trips) return std::unexpected(trips.error());
  std::vector<TripClusterWithTickets> out;
  out.reserve(trips->size());
  auto read = each_trip_in_key_order(
      conn, *trips, [](const util::sqlite::Statement&, const MemberRow& r) { return ticket_of(r); },
      [&](std::size_t k, auto& items) {
        TripClusterWithTickets t{std::move((*trips)[k]), {}};
        t.tickets.reserve(items.size());
        for (auto& [key, ticket] : items) t.tickets.push_back(std::move(ticket));
        out.push_back(std::move(t));
      });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<std::string, std::string> list_json(Connection& conn) {
  auto trips = listed_trips(conn);
  if (!trips) return std::unexpected(trips.error());
  // A trip's member objects are written into `members` as their rows are
  // read, then the trip is written into `trip` with them in key order, and
  // appended to the answer.
  std::string out = "[";
  std::string members, trip;
  auto read = each_trip_in_key_order(
      conn, *trips,
      [&](const util::sqlite::Statement&, const MemberRow& r) {
        const std::size_t begin = members.size();
        append_ticket_json(members, r.ocr, r.date, r.name, r.id, r.type);
        return std::pair{begin, members.size()};
      },
      [&](std::size_t k, auto& items) {
        trip.clear();
        if (k) trip.push_back(',');
        append_trip_json(trip, (*trips)[k], items.size(), [&](std::string& to, std::size_t i) {
          const auto [begin, end] = items[i].second;
          to.append(members, begin, end - begin);
        });
        members.clear();
        // Room for the whole list as the trips so far project it: an answer
        // of megabytes grown by doubling touches twice its size in fresh
        // pages, which cost more than writing it.
        if (out.size() + trip.size() + 1 > out.capacity()) {
          const std::size_t projected = (out.size() + trip.size()) / (k + 1) * trips->size() + 1;
          out.reserve(std::max({out.size() + trip.size() + 1, projected + projected / 8, out.capacity() * 3 / 2}));
        }
        out += trip;
      });
  if (!read) return std::unexpected(read.error());
  out.push_back(']');
  return out;
}

}  // namespace

std::expected<std::vector<ClusterTicket>, std::string> get_cluster_tickets(Connection& conn,
                                                                           std::string_view cluster_id) {
  auto st = conn.prepare(kMembersInKeyOrder);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, cluster_id); !b) return std::unexpected(b.error());
  std::vector<ClusterTicket> out;
  auto read = read_member_rows(*st, [&](const MemberRow& r) { out.push_back(ticket_of(r)); });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<std::vector<TripClusterWithTickets>, std::string> list_trip_clusters_with_tickets(Connection& conn) {
  return in_one_state(conn, [&] { return list_with_tickets(conn); });
}

std::expected<std::string, std::string> trip_clusters_with_tickets_json(Connection& conn) {
  return in_one_state(conn, [&] { return list_json(conn); });
}

std::string trip_cluster_with_tickets_json(const TripClusterWithTickets& c) {
  std::string out;
  append_trip_json(out, c.cluster, c.tickets.size(), [&](std::string& to, std::size_t i) {
    const auto& t = c.tickets[i];
    append_ticket_json(to, view_of(t.ocr_content), view_of(t.ticket_date), t.ticket_name, t.ticket_record_id,
                       t.ticket_type);
  });
  return out;
}

std::string build_cluster_summary_text(const std::vector<ClusterTicket>& tickets, std::string_view date,
                                       const std::optional<std::string>& city) {
  std::string_view year = "2026";
  if (date.size() >= 4 && util::text::is_char_boundary(date, 4)) year = date.substr(0, 4);
  std::string_view two = "01";
  if (date.size() >= 7 && util::text::is_char_boundary(date, 5) && util::text::is_char_boundary(date, 7)) two = date.substr(5, 2);
  int month = 1;
  if (two.size() == 2 && (two[0] == '+' || two[0] == '-' || (two[0] >= '0' && two[0] <= '9')) && two[1] >= '0' &&
      two[1] <= '9')
    month = two[0] == '+' ? two[1] - '0'
            : two[0] == '-' ? -(two[1] - '0')
                            : (two[0] - '0') * 10 + (two[1] - '0');
  // Labels by first appearance: a stable order of the parts.
  std::vector<std::pair<std::string_view, std::size_t>> counts;
  for (const auto& t : tickets) {
    const std::string_view label = summary_label(t.ticket_type);
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == label; });
    if (it == counts.end())
      counts.emplace_back(label, 1);
    else
      ++it->second;
  }
  std::string parts;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i) parts += "、";
    parts += fmt::format("{}张{}", counts[i].second, counts[i].first);
  }
  return fmt::format("{}年{}月{}出差：{}，共{}张票据", year, month, city ? *city : std::string("未知城市"), parts,
                     tickets.size());
}

std::expected<void, std::string> update_cluster_summary(Connection& conn, std::string_view cluster_id,
                                                        std::string_view summary_text,
                                                        const std::optional<std::vector<float>>& embedding) {
  auto st = conn.prepare(
      "UPDATE trip_clusters SET summary_text = ?1, summary_embedding = ?2, updated_at = CURRENT_TIMESTAMP WHERE "
      "cluster_id = ?3");
  if (!st) return std::unexpected("更新summary失败: " + st.error());
  std::string blob;
  if (embedding) {
    blob.reserve(embedding->size() * 4);
    for (float f : *embedding) {
      std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
      for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
  }
  int rc = embedding ? sqlite3_bind_blob(st->raw(), 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT)
                     : sqlite3_bind_null(st->raw(), 2);
  if (rc != SQLITE_OK) return std::unexpected("更新summary失败: " + conn.last_error());
  if (auto b = st->bind(1, summary_text); !b) return std::unexpected("更新summary失败: " + b.error());
  if (auto b = st->bind(3, cluster_id); !b) return std::unexpected("更新summary失败: " + b.error());
  if (auto r = st->run(); !r) return std::unexpected("更新summary失败: " + r.error());
  return {};
}

}  // namespace kvr::ai::trip_cluster
