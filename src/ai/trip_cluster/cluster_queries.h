// Reading stored trip clusters with their tickets, their JSON form, and the
// clusters' summary lines and summary embeddings.
#pragma once

#include "ai/trip_cluster/records.h"
#include "util/sqlite.h"

#include <nlohmann/json_fwd.hpp>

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
// in get_cluster_tickets' order; one read of all members, whatever the
// number of trips.
std::expected<std::vector<TripClusterWithTickets>, std::string> list_trip_clusters_with_tickets(
    util::sqlite::Connection& conn);

// {"cluster": {...}, "tickets": [...]} with every object's keys in sorted
// order. Pass the trip by std::move where it is not needed afterwards: its
// texts are moved into the answer.
nlohmann::ordered_json serialize_trip_cluster_with_tickets(TripClusterWithTickets c);

// "2025年3月上海出差：2张火车票、1张机票，共3张票据". Never fails.
std::string build_cluster_summary_text(const std::vector<ClusterTicket>& tickets, std::string_view start_date,
                                       const std::optional<std::string>& city);

// Stores the line and its embedding (little-endian float32 blob; none is
// NULL) on the cluster; "更新summary失败: " + the database error.
std::expected<void, std::string> update_cluster_summary(util::sqlite::Connection& conn, std::string_view cluster_id,
                                                        std::string_view summary_text,
                                                        const std::optional<std::vector<float>>& embedding);

}  // namespace kvr::ai::trip_cluster
