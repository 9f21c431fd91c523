#include "ai/trip_cluster/cluster_queries.h"

#include "ai/statistics/trip_places.h"
#include "db/rows.h"
#include "db/sql_order_key.h"
#include "util/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <unordered_map>
#include <cstring>

namespace kvr::ai::trip_cluster {
namespace {

using util::sqlite::Connection;
using OrderedJson = nlohmann::ordered_json;

std::string_view summary_label(std::string_view raw) {
  if (raw == "ride_hailing_itinerary") return "网约车";
  if (raw == "hotel_invoice" || raw == "hotel_folio") return "酒店发票";
  const std::string_view t = util::text::trim(raw);
  if (t == "飞机行程单" || t == "flight_ticket" || t == "机票" || t == "flight") return "机票";
  if (raw == "train" || raw == "train_ticket") return "火车票";
  return "其他票据";
}

// The members of live clusters whose archive ticket is live, each trip's in
// one key order: ticket date, then the ticket's archive time, then the order
// in which it was archived (rowid). The first part names where the links
// come from, the second which of them, the third the order ("" for none: the
// whole list sorts in C++, where SQLite's sorter would copy every row with its
// text). CROSS JOIN keeps the link table's key driving the read: left to
// itself the planner walks every live ticket per trip by the liveness index.
constexpr std::string_view kMemberSelect =
    "SELECT ct.cluster_id, ct.ticket_record_id, at.ticket_name, at.ticket_type, ct.ticket_date, at.ocr_content, "
    "at.created_at, at.rowid "
    "FROM {} CROSS JOIN archive_tickets at ON at.ticket_record_id = ct.ticket_record_id "
    "WHERE {} AND at.deleted_at IS NULL{}";
constexpr std::string_view kMemberOrder = " ORDER BY ct.cluster_id, ct.ticket_date ASC, at.created_at ASC, at.rowid ASC";

// One member with its order key.
struct KeyedTicket {
  db::SqlOrderKey date, created;
  std::int64_t rowid = 0;
  ClusterTicket ticket;
};

// Reads the statement's rows; `sink(cluster_id, keyed ticket)` takes each.
template <class Sink>
std::expected<void, std::string> read_members(util::sqlite::Statement& st, Sink&& sink) {
  while (true) {
    auto has = st.step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return {};
    auto cluster = db::read_required_text(st, 0);
    if (!cluster) return std::unexpected(cluster.error());
    auto id = db::read_required_text(st, 1);
    if (!id) return std::unexpected(id.error());
    auto name = db::read_required_text(st, 2);
    if (!name) return std::unexpected(name.error());
    auto type = db::read_required_text(st, 3);
    if (!type) return std::unexpected(type.error());
    auto date = db::read_optional_text(st, 4);
    if (!date) return std::unexpected(date.error());
    auto ocr = db::read_optional_text(st, 5);
    if (!ocr) return std::unexpected(ocr.error());
    sink(*cluster, KeyedTicket{db::SqlOrderKey::read(st, 4), db::SqlOrderKey::read(st, 6), st.column_int64(7).value_or(0),
                               ClusterTicket{std::move(*id), std::move(*name), std::move(*type), std::move(*date),
                                             std::move(*ocr)}});
  }
}

}  // namespace

std::expected<std::vector<ClusterTicket>, std::string> get_cluster_tickets(Connection& conn,
                                                                           std::string_view cluster_id) {
  auto st = conn.prepare(fmt::format(kMemberSelect, "cluster_tickets ct", "ct.cluster_id = ?1", kMemberOrder));
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, cluster_id); !b) return std::unexpected(b.error());
  std::vector<ClusterTicket> out;
  auto read = read_members(*st, [&](const std::string&, KeyedTicket t) { out.push_back(std::move(t.ticket)); });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<std::vector<TripClusterWithTickets>, std::string> list_trip_clusters_with_tickets(Connection& conn) {
  auto clusters = list_trip_clusters(conn);
  if (!clusters) return std::unexpected(clusters.error());
  std::vector<TripClusterWithTickets> out;
  out.reserve(clusters->size());
  std::unordered_map<std::string, std::size_t> slot;  // cluster id -> its place in `out`
  for (auto& c : *clusters) {
    if (!c.cluster_id) continue;
    slot.emplace(*c.cluster_id, out.size());
    out.push_back({std::move(c), {}});
  }
  if (out.empty()) return out;
  // One read of every listed trip's members, each trip's sorted here.
  auto st = conn.prepare(fmt::format(kMemberSelect,
                                     "trip_clusters c CROSS JOIN cluster_tickets ct ON ct.cluster_id = c.cluster_id",
                                     "c.deleted_at IS NULL", ""));
  if (!st) return std::unexpected(st.error());
  std::vector<std::vector<KeyedTicket>> members(out.size());
  auto read = read_members(*st, [&](const std::string& cluster, KeyedTicket t) {
    if (auto it = slot.find(cluster); it != slot.end()) members[it->second].push_back(std::move(t));
  });
  if (!read) return std::unexpected(read.error());
  for (std::size_t k = 0; k < out.size(); ++k) {
    auto& keyed = members[k];
    std::sort(keyed.begin(), keyed.end(), [](const KeyedTicket& a, const KeyedTicket& b) {
      if (a.date < b.date || b.date < a.date) return a.date < b.date;
      if (a.created < b.created || b.created < a.created) return a.created < b.created;
      return a.rowid < b.rowid;
    });
    out[k].tickets.reserve(keyed.size());
    for (auto& t : keyed) out[k].tickets.push_back(std::move(t.ticket));
  }
  return out;
}

OrderedJson serialize_trip_cluster_with_tickets(TripClusterWithTickets c) {
  // Written straight in sorted key order: the page's list of every trip is
  // the largest answer the program gives, and sorting it through a map
  // first cost more than reading it.
  auto text = [](OptText& v) { return v ? OrderedJson(std::move(*v)) : OrderedJson(nullptr); };
  auto& r = c.cluster;
  OrderedJson cluster = OrderedJson::object();
  cluster["city_name"] = text(r.city_name);
  cluster["cluster_id"] = text(r.cluster_id);
  cluster["cluster_name"] = text(r.cluster_name);
  cluster["created_at"] = text(r.created_at);
  cluster["deleted_at"] = text(r.deleted_at);
  cluster["end_date"] = text(r.end_date);
  cluster["start_date"] = text(r.start_date);
  if (r.summary_embedding) {
    OrderedJson bytes = OrderedJson::array();
    bytes.get_ref<OrderedJson::array_t&>().reserve(r.summary_embedding->size());
    for (std::uint8_t b : *r.summary_embedding) bytes.push_back(b);
    cluster["summary_embedding"] = std::move(bytes);
  } else {
    cluster["summary_embedding"] = nullptr;
  }
  cluster["summary_text"] = text(r.summary_text);
  cluster["total_amount"] = text(r.total_amount);
  cluster["total_tickets"] = r.total_tickets ? OrderedJson(*r.total_tickets) : OrderedJson(nullptr);
  cluster["updated_at"] = text(r.updated_at);
  OrderedJson tickets = OrderedJson::array();
  tickets.get_ref<OrderedJson::array_t&>().reserve(c.tickets.size());
  for (auto& t : c.tickets) {
    OrderedJson one = OrderedJson::object();
    one["ocr_content"] = text(t.ocr_content);
    one["ticket_date"] = text(t.ticket_date);
    one["ticket_name"] = std::move(t.ticket_name);
    one["ticket_record_id"] = std::move(t.ticket_record_id);
    one["ticket_type"] = std::move(t.ticket_type);
    tickets.push_back(std::move(one));
  }
  OrderedJson out = OrderedJson::object();
  out["cluster"] = std::move(cluster);
  out["tickets"] = std::move(tickets);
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
