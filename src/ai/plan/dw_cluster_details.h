// The ticket details of trip clusters: warehouse fact rows, hotel nights and
// transport activities of each cluster, merged into one dated list.
#pragma once

#include "ai/plan/dw_support.h"
#include "ai/plan/ticket_detail.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvr::ai::plan {

// Cluster id -> its ticket details in date order. One statement per row set
// for all ids, and one read of each stay with nights for its folios' hotel
// name; the error is the database's message.
std::expected<std::unordered_map<std::string, std::vector<TicketDetail>>, std::string>
ticket_details_for_clusters_batch(Connection& conn, const std::vector<std::string>& cluster_ids);

// Row mappers of the three statements (cluster id and detail), or nothing
// when a column does not read as its kind.
std::optional<std::pair<std::string, TicketDetail>> map_cluster_ticket_row(const util::sqlite::Statement& row);
std::optional<std::pair<std::string, TicketDetail>> map_cluster_activity_row(const util::sqlite::Statement& row);

// The first id of `ticket_record_ids` (a JSON array or plain text), else the
// source id when not blank, else empty.
std::string activity_ticket_record_id(const std::optional<std::string>& ticket_record_ids,
                                      const std::optional<std::string>& source_id);
// The text before the first "_night_", or none.
std::optional<std::string> stay_id_from_source_id(const std::optional<std::string>& source_id);
// Empty -> []; a JSON array of strings -> its non-blank elements; else [trimmed text].
std::vector<std::string> parse_ticket_id_list(std::string_view text);

// Hotel names of "hotel" rows trimmed and normalised.
void normalize_cluster_hotel_names(std::vector<TicketDetail>& rows);
// One cluster's list: nights of a stay merged, duplicates dropped, by date.
std::vector<TicketDetail> assemble_cluster_details(std::vector<TicketDetail> rows);

}  // namespace kvr::ai::plan
