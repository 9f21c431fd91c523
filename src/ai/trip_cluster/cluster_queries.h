// Reading stored trip clusters with their tickets, their JSON form, and the
// clusters' summary lines and summary embeddings.
#pragma once

#include "ai/trip_cluster/records.h"
#include "util/sqlite.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::trip_cluster {

// The cluster's tickets whose archive ticket is live, in the members' key
// order: ticket_date, then the archive ticket's created_at, then its rowid.
std::expected<std::vector<ClusterTicket>, std::string> get_cluster_tickets(util::sqlite::Connection& conn,
                                                                           std::string_view cluster_id);

// Every live cluster with an id, newest start_date first, with its tickets
// in get_cluster_tickets' order; each trip's members by one seek of the link
// table's cluster index, sorted in memory. Call it inside a transaction, so
// that every trip is read from one state of the database.
std::expected<std::vector<TripClusterWithTickets>, std::string> list_trip_clusters_with_tickets(
    util::sqlite::Connection& conn);

// The list's answer as compact JSON text (the same reads), what dumping
// [{"cluster": {...}, "tickets": [...]}, ...] of list_trip_clusters_with_tickets
// gives with every object's keys in sorted order, written straight from the
// rows: the list of every trip is the largest answer the program gives, and
// building it as records and a JSON value first cost more than reading it.
std::expected<std::string, std::string> trip_clusters_with_tickets_json(util::sqlite::Connection& conn);

// One trip's {"cluster": {...}, "tickets": [...]} in the same form.
std::string trip_cluster_with_tickets_json(const TripClusterWithTickets& c);

// "2025年3月上海出差：2张火车票、1张机票，共3张票据". Never fails.
std::string build_cluster_summary_text(const std::vector<ClusterTicket>& tickets, std::string_view start_date,
                                       const std::optional<std::string>& city);

// Stores the line and its embedding (little-endian float32 blob; none is
// NULL) on the cluster; "更新summary失败: " + the database error.
std::expected<void, std::string> update_cluster_summary(util::sqlite::Connection& conn, std::string_view cluster_id,
                                                        std::string_view summary_text,
                                                        const std::optional<std::vector<float>>& embedding);

}  // namespace kvr::ai::trip_cluster
