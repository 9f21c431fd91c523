/*
 * Finds invoices stored more than once and trip clusters matching a period and city. Both queries
 * grow SQL text and bound parameters side by side, start the statement through the shared frame,
 * then step through the rows by hand and pass over rows whose columns have the wrong form. The
 * cluster query goes on to gather details: the tickets of the clusters it found and, when a period
 * is given, the travel tickets that query_recent_tickets lists for the same slots.
 */
#include "ai/data_retrieval/scene_queries.h"
#include "ai/data_retrieval/ticket_frame.h"
#include "ai/plan/dw_cluster_details.h"
#include "db/invoice_number_sql.h"

#include <limits>

namespace kvr::ai::data_retrieval {

namespace {

// A signed 64-bit column, or none when it holds another storage class.
std::optional<std::int64_t> integer(const util::sqlite::Statement& st, int col) {
  // SQLite would convert on read, turning NULL into 0 and the text "12abc" into 12, so the storage
  // class is checked first.
  if (st.column_type(col) != SQLITE_INTEGER) return std::nullopt;
  return st.column_int64(col);
}

// The cluster's tickets from the warehouse, cluster by cluster; a failed
// read leaves them out.
std::vector<nlohmann::json> cluster_tickets(Connection& conn, const std::vector<nlohmann::json>& clusters) {
  std::vector<nlohmann::json> rows;
  const auto ids = collect_cluster_ids(clusters);
  if (ids.empty()) return rows;
  auto batch = plan::ticket_details_for_clusters_batch(conn, ids);
  if (!batch) return rows;
  // Walking the ids instead of the map keeps the tickets in the order of the clusters; an id
  // without tickets is passed over.
  for (const auto& id : ids) {
    auto it = batch->find(id);
    if (it == batch->end()) continue;
    for (const auto& detail : it->second) rows.emplace_back(detail.serialize());
  }
  return rows;
}

}  // namespace

// Of the slots only the time range matters here. The ticket ids and names come back as two
// comma-joined texts, not as arrays.
QueryOutcome query_duplicate_invoices(Connection& conn, const RetrievalSlots& slots) {
  frame::Sql sql;
  sql.text =
      "SELECT hi.invoice_code_number, COUNT(*) AS duplicate_count, GROUP_CONCAT(at.ticket_record_id) AS ticket_ids, "
      "GROUP_CONCAT(at.ticket_name) AS ticket_names FROM hotel_invoices hi "
      "JOIN archive_tickets at ON hi.ticket_record_id = at.ticket_record_id "
      "WHERE at.deleted_at IS NULL AND hi.invoice_code_number IS NOT NULL";
  // "" and "_" are what an invoice without code and number gets: no key,
  // so such invoices are no duplicates of each other; nor are two invoices
  // of one code whose number is missing.
  frame::append_in(sql, " AND hi.invoice_code_number NOT IN (", {"", "_"});
  // The macro has to expand to a string literal, since it is joined to " AND " at compile time; it
  // adds no parameter.
  sql.text += " AND " KVR_INVOICE_NUMBER_NOT_BLANK_SQL("hi.invoice_number");
  if (slots.time) {
    sql.text += " AND at.created_at >= ? AND at.created_at <= ?";
    // The range tests when the ticket was created, before grouping. An invoice stored once in
    // March and once in April counts 1 in an April search and is therefore not listed.
    sql.params.push_back(frame::day_start(slots.time->first));
    sql.params.push_back(frame::day_end(slots.time->second));
  }
  sql.text += " GROUP BY hi.invoice_code_number HAVING COUNT(*) > 1";
  auto st = frame::start(conn, sql, "Anomaly query failed: ");
  if (!st) return std::unexpected(st.error());

  nlohmann::json groups = nlohmann::json::array();
  frame::TextRow code(1);
  frame::TextRow lists(2);  // ticket ids, ticket names
  for (;;) {
    auto has = st->step();
    // A failed step ends the loop just as the last row does, and the groups read so far are
    // returned. Only a failed start gives an error.
    if (!has || !*has) break;
    const auto count = integer(*st, 1);
    if (!count || !frame::read_text_row(*st, code, 1) || !frame::read_text_row(*st, lists, 2, 2)) continue;
    nlohmann::json g = nlohmann::json::object();
    g["invoice_code_number"] = *code[0];
    g["duplicate_count"] = *count;
    g["ticket_ids"] = *lists[0];
    g["ticket_names"] = *lists[1];
    groups.push_back(std::move(g));
  }

  RetrievalResult result;
  result.kind = RetrievalKind::Aggregate;
  // This counts groups, whereas duplicate_count inside a group counts its joined rows: one code on
  // three tickets gives 1 here and 3 there. The sizes must be read before groups is moved away.
  result.count = groups.size();
  result.data = nlohmann::json::object();
  result.data["duplicate_count"] = groups.size();
  result.data["duplicates"] = std::move(groups);
  return result;
}

QueryOutcome query_trip_clusters(Connection& conn, const RetrievalSlots& slots) {
  frame::Sql sql;
  sql.text =
      "SELECT tc.cluster_id, tc.cluster_name, tc.start_date, tc.end_date, tc.city_name, tc.total_tickets, "
      "tc.total_amount, tc.summary_text FROM trip_clusters tc WHERE tc.deleted_at IS NULL";
  if (slots.time) {
    // Overlap by at least one day.
    sql.text += " AND tc.start_date <= ? AND tc.end_date >= ?";
    // The end of the range is bound first because the start_date placeholder comes first. For
    // April, a cluster from 28 March to 2 April matches: it starts before 30 April and ends after
    // 1 April.
    sql.params.push_back(slots.time->second);
    sql.params.push_back(slots.time->first);
  }
  if (slots.city) {
    sql.text += " AND tc.city_name LIKE ?";
    sql.params.push_back("%" + *slots.city + "%");
  }
  // The limit applies before the row checks below, so skipped rows are not replaced by later ones.
  sql.text += " ORDER BY tc.start_date DESC LIMIT 20";
  auto st = frame::start(conn, sql, "Cluster query failed: ");
  if (!st) return std::unexpected(st.error());

  std::vector<nlohmann::json> clusters;
  frame::TextRow texts(5);  // id, name, start, end, city
  frame::TextRow tail(2);   // amount, summary
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    if (!frame::read_text_row(*st, texts, 1) || !texts[2] || !texts[3]) continue;
    if (!frame::read_text_row(*st, tail, 0, 6)) continue;
    // NULL stays a null total, but a value that is no integer or does not fit 32 bits drops the
    // whole row: 2147483647 is kept, 2147483648 is not.
    std::optional<std::int64_t> tickets;
    if (st->column_type(5) != SQLITE_NULL) {
      tickets = integer(*st, 5);
      if (!tickets || *tickets < std::numeric_limits<std::int32_t>::min() ||
          *tickets > std::numeric_limits<std::int32_t>::max())
        continue;
    }
    nlohmann::json o = nlohmann::json::object();
    o["cluster_id"] = *texts[0];
    o["cluster_name"] = frame::text(texts[1]);
    o["start_date"] = *texts[2];
    o["end_date"] = *texts[3];
    o["city_name"] = frame::text(texts[4]);
    o["total_tickets"] = tickets ? nlohmann::json(*tickets) : nullptr;
    o["total_amount"] = frame::text(tail[0]);
    o["summary_text"] = frame::text(tail[1]);
    clusters.push_back(std::move(o));
  }

  RetrievalResult result;
  result.kind = RetrievalKind::Exact;
  result.count = clusters.size();
  // The ids are read out of the cluster objects, so this must run before the loop at the end moves
  // them into the result. Details do not add to count.
  if (!clusters.empty()) merge_unique_details(result.details, cluster_tickets(conn, clusters));
  if (slots.time) {
    // The copy keeps the time and city but replaces the asked ticket types with the travel ones.
    // If this listing fails, the clusters are still returned.
    RetrievalSlots travel = slots;
    travel.ticket_type = {"hotel_invoice", "hotel_folio", "flight", "train", "ride_hailing"};
    if (auto listed = query_recent_tickets(conn, travel); listed && listed->data.is_array())
      merge_unique_details(result.details, listed->data.get_ref<const nlohmann::json::array_t&>());
  }
  result.data = nlohmann::json::array();
  for (auto& c : clusters) result.data.push_back(std::move(c));
  return result;
}

// Order and repeated ids are kept; rows that are no objects or lack a text id are skipped.
std::vector<std::string> collect_cluster_ids(const std::vector<nlohmann::json>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    auto it = r.find("cluster_id");
    if (it != r.end() && it->is_string()) ids.push_back(it->get<std::string>());
  }
  return ids;
}

}  // namespace kvr::ai::data_retrieval
