#include "ai/trip_cluster/cluster_queries.h"

#include "ai/statistics/trip_places.h"
#include "db/rows.h"
#include "util/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <unordered_map>
#include <cstring>

namespace kvr::ai::trip_cluster {
namespace {

using util::sqlite::Connection;
using Json = nlohmann::json;

Json opt(const OptText& v) { return v ? Json(*v) : Json(nullptr); }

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
// come from, the second which of them. CROSS JOIN keeps the link table's key
// driving the read: left to itself the planner walks every live ticket per
// trip by the liveness index.
constexpr std::string_view kMemberSelect =
    "SELECT ct.cluster_id, ct.ticket_record_id, at.ticket_name, at.ticket_type, ct.ticket_date, at.ocr_content "
    "FROM {} CROSS JOIN archive_tickets at ON at.ticket_record_id = ct.ticket_record_id "
    "WHERE {} AND at.deleted_at IS NULL "
    "ORDER BY ct.cluster_id, ct.ticket_date ASC, at.created_at ASC, at.rowid ASC";

// Reads the statement's rows; `sink(cluster_id, ticket)` takes each.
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
    sink(*cluster, ClusterTicket{std::move(*id), std::move(*name), std::move(*type), std::move(*date),
                                 std::move(*ocr)});
  }
}

}  // namespace

std::expected<std::vector<ClusterTicket>, std::string> get_cluster_tickets(Connection& conn,
                                                                           std::string_view cluster_id) {
  auto st = conn.prepare(fmt::format(kMemberSelect, "cluster_tickets ct", "ct.cluster_id = ?1"));
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, cluster_id); !b) return std::unexpected(b.error());
  std::vector<ClusterTicket> out;
  auto read = read_members(*st, [&](const std::string&, ClusterTicket t) { out.push_back(std::move(t)); });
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
  // One read of every listed trip's members.
  auto st = conn.prepare(fmt::format(
      kMemberSelect, "trip_clusters c CROSS JOIN cluster_tickets ct ON ct.cluster_id = c.cluster_id", "c.deleted_at IS NULL"));
  if (!st) return std::unexpected(st.error());
  auto read = read_members(*st, [&](const std::string& cluster, ClusterTicket t) {
    if (auto it = slot.find(cluster); it != slot.end()) out[it->second].tickets.push_back(std::move(t));
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

Json serialize_trip_cluster_with_tickets(const TripClusterWithTickets& c) {
  const auto& r = c.cluster;
  Json cluster = Json::object();
  cluster["cluster_id"] = opt(r.cluster_id);
  cluster["cluster_name"] = opt(r.cluster_name);
  cluster["start_date"] = opt(r.start_date);
  cluster["end_date"] = opt(r.end_date);
  cluster["city_name"] = opt(r.city_name);
  cluster["total_tickets"] = r.total_tickets ? Json(*r.total_tickets) : Json(nullptr);
  cluster["total_amount"] = opt(r.total_amount);
  cluster["summary_text"] = opt(r.summary_text);
  if (r.summary_embedding) {
    Json bytes = Json::array();
    for (std::uint8_t b : *r.summary_embedding) bytes.push_back(b);
    cluster["summary_embedding"] = std::move(bytes);
  } else {
    cluster["summary_embedding"] = nullptr;
  }
  cluster["deleted_at"] = opt(r.deleted_at);
  cluster["created_at"] = opt(r.created_at);
  cluster["updated_at"] = opt(r.updated_at);
  Json tickets = Json::array();
  for (const auto& t : c.tickets)
    tickets.push_back({{"ticket_record_id", t.ticket_record_id},
                       {"ticket_name", t.ticket_name},
                       {"ticket_type", t.ticket_type},
                       {"ticket_date", opt(t.ticket_date)},
                       {"ocr_content", opt(t.ocr_content)}});
  return Json{{"cluster", std::move(cluster)}, {"tickets", std::move(tickets)}};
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
