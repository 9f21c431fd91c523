// The records that trip clustering passes between its stages and to the
// cluster commands: travel activities, detected trips, stored clusters and
// their tickets, and the counts of one clustering run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvr::ai::trip_cluster {

using OptText = std::optional<std::string>;

// One dated travel activity. Detection treats activities with equal
// ticket_record_id as the same activity.
struct TripActivity {
  std::string ticket_record_id;
  std::string ticket_type;  // label or code as the producer gives it ("火车票", "flight", "hotel_stay", ...)
  std::string ticket_name;
  std::string date;  // "YYYY-MM-DD"
  OptText city;
  OptText amount;  // decimal text
  OptText start_city;
  OptText end_city;
  // Time of day of a departure as the document gives it ("08:30", "0830",
  // "08:30:00"); absent when it gives none. Orders the activities of one day.
  OptText start_time;
  // What a ride's addresses or a train's stations say beyond the city
  // ("上海虹桥国际机场T2", "杭州东站"); absent when unknown. Tell the ride to the
  // station or airport from other rides at home.
  OptText start_place = std::nullopt;
  OptText end_place = std::nullopt;
  // A train's or flight's number as its ticket reads it ("G7501", "MU5101"),
  // and its arrival time of day; absent when unread. Tell the tickets of one
  // train or flight (a colleague's beside the traveller's) from other legs.
  OptText leg_number = std::nullopt;
  OptText end_time = std::nullopt;
};

// One trip: a non-empty list of activities in input order.
using DetectedTrip = std::vector<TripActivity>;

// A `trip_clusters` row as read back (absent for NULL).
struct TripClusterRecord {
  OptText cluster_id;
  OptText cluster_name;
  OptText start_date;
  OptText end_date;
  OptText city_name;  // destination cities joined with "、"
  std::optional<std::int32_t> total_tickets;
  OptText total_amount;
  OptText summary_text;
  std::optional<std::vector<std::uint8_t>> summary_embedding;
  OptText deleted_at;
  OptText created_at;
  OptText updated_at;
};

// One listed ticket of a cluster.
struct ClusterTicket {
  std::string ticket_record_id;
  std::string ticket_name;
  std::string ticket_type;
  OptText ticket_date;
  OptText ocr_content;
};

struct TripClusterWithTickets {
  TripClusterRecord cluster;
  std::vector<ClusterTicket> tickets;  // by ticket_date, archive time, archive order
};

// The four counts of one clustering run.
struct ClusteringSummary {
  std::uint64_t total_clusters = 0;           // trips detection returned
  std::uint64_t total_tickets_clustered = 0;  // ticket records the rebuild assigned
  std::uint64_t clusters_created = 0;
  // Distinct tickets behind the activities taken in (their stays' hotel
  // invoices too; refunded trains left out) that no trip holds.
  std::uint64_t tickets_unclustered = 0;
};

}  // namespace kvr::ai::trip_cluster
