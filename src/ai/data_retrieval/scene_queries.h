// The fixed queries of the multi-ticket, trip and global scenes: the general
// ticket listing, ticket counts per type and hotel nights, ticket counts per
// month, duplicated hotel invoice codes, and trip clusters with their
// tickets. Each reads the caller's connection with plain statements (every
// value a bound parameter), never writes, never logs, and skips rows that do
// not read in their column types. A ticket's own date is the first date of
// its OCR text; archiving times are compared with a range's whole days.
#pragma once

#include "ai/data_retrieval/ticket_queries.h"

#include <optional>
#include <string>
#include <vector>

namespace kvr::ai::data_retrieval {

// The newest 100 live tickets (of the slot types' stored forms; without
// types every type but ride-hailing), then kept when their OCR date lies in
// the range (no OCR text: dropped) and their OCR text holds the city (no OCR
// text: kept). Rows {ticket_record_id, ticket_name, ticket_type, ocr_content,
// created_at}, newest archived first. Errors "Prepare failed: ", "Query failed: ".
QueryOutcome query_recent_tickets(Connection& conn, const RetrievalSlots& slots);

// Appends copies of `rows` to `details`, skipping a row whose string
// "ticket_record_id" is already there or came earlier in `rows`; an absent
// or non-array `details` becomes an array of all rows unchecked.
void merge_unique_details(std::optional<nlohmann::json>& details, const std::vector<nlohmann::json>& rows);

// Counts per stored type of the newest 5000 live tickets archived in the
// range (else in the last year), a ticket with OCR text kept only when its
// OCR date is in the range and it holds the city; or, when the dimension is
// "晚数" and a slot type contains "hotel", the nights of the folios archived
// in the range. Errors "Prepare failed: ", "Query failed: ", "查询酒店晚数失败: ".
QueryOutcome query_ticket_statistics(Connection& conn, const RetrievalSlots& slots);

// Ticket counts per month ("YYYY-MM", ascending) of the OCR dates of the
// newest 1000 live tickets of the slot types, dates within the range.
// Errors "Prepare failed: ", "Comparison query failed: ".
QueryOutcome query_monthly_comparison(Connection& conn, const RetrievalSlots& slots);

// Hotel invoice codes held by more than one live ticket archived in the
// range: {"duplicate_count", "duplicates": [{invoice_code_number,
// duplicate_count, ticket_ids, ticket_names}]}. Invoices without a code key
// ("" or "_") form no group. Errors "Prepare failed: ", "Anomaly query failed: ".
QueryOutcome query_duplicate_invoices(Connection& conn, const RetrievalSlots& slots);

// The 20 latest live trip clusters overlapping the range and naming the
// city, with `details` holding their tickets (cluster order) and then the
// range's travel tickets of the general listing, each ticket once after the
// first merge. Errors "Prepare failed: ", "Cluster query failed: ".
QueryOutcome query_trip_clusters(Connection& conn, const RetrievalSlots& slots);

// The string "cluster_id" of every object row, in order.
std::vector<std::string> collect_cluster_ids(const std::vector<nlohmann::json>& rows);

}  // namespace kvr::ai::data_retrieval
