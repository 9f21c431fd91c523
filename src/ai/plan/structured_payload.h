// The structured payloads in which an executed plan's results travel to the
// presenter and the page, and their JSON writers. Every object written here
// is key-sorted; a NaN or infinite double is written as null; optional fields
// are either always present (null when absent) or left out when absent, as
// each record says. The payload kind travels beside the object, never in it.
#pragma once

#include "ai/plan/ticket_detail.h"
#include "util/json_reader.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kvr::ai::plan {

// Written as [city, count].
struct CityCount {
  std::string city;
  std::int64_t count = 0;
  bool operator==(const CityCount&) const = default;
};

// Written as [city, count in period A, count in period B].
struct CityChange {
  std::string city;
  std::int64_t count_a = 0;
  std::int64_t count_b = 0;
  bool operator==(const CityChange&) const = default;
};

// Period totals; every key always present.
struct StatisticsStructured {
  std::int64_t total_trips = 0;
  std::int64_t total_tickets = 0;
  double total_amount = 0;
  std::int64_t hotel_nights = 0;
  double hotel_amount = 0;
  std::int64_t flight_count = 0;
  double flight_amount = 0;
  std::int64_t train_count = 0;
  double train_amount = 0;
  std::int64_t ride_count = 0;
  double ride_amount = 0;
  std::int64_t toll_count = 0;
  double toll_amount = 0;
  std::int64_t food_count = 0;
  double food_amount = 0;
  std::vector<CityCount> city_distribution;
};

// One compared period (no ride or food fields); every key always present.
struct PeriodSummary {
  std::string start_date;
  std::string end_date;
  std::int64_t total_trips = 0;
  std::int64_t total_tickets = 0;
  double total_amount = 0;
  std::int64_t hotel_nights = 0;
  double hotel_amount = 0;
  std::int64_t flight_count = 0;
  double flight_amount = 0;
  std::int64_t train_count = 0;
  double train_amount = 0;
  std::int64_t toll_count = 0;
  double toll_amount = 0;
};

struct ComparisonStructured {
  PeriodSummary period_a;
  PeriodSummary period_b;
  std::int64_t trip_count_change = 0;
  double total_amount_change = 0;
  std::int64_t hotel_nights_change = 0;
  std::vector<CityChange> city_changes;
};

// One trip cluster of a timeline. origin_city and distance_km are left out
// when absent; the other optionals are written as null.
struct TimelineItem {
  std::string cluster_id;
  std::string cluster_name;
  std::string start_date;
  std::string end_date;
  std::optional<std::string> city_name;
  std::optional<std::string> origin_city;
  std::optional<double> distance_km;
  std::int64_t total_tickets = 0;
  std::optional<double> total_amount;
  std::int32_t hotel_nights = 0;
  std::optional<std::string> transport_type;
  std::optional<std::string> transport_number;
  std::optional<std::string> departure_time;
  std::optional<std::string> arrival_time;
  std::optional<std::string> hotel_name;
  std::optional<std::string> check_out_date;
  std::optional<std::int32_t> stay_nights;
  std::vector<TicketDetail> ticket_details;

  // One object per item, in list order.
  static nlohmann::json serialize(const std::vector<TimelineItem>& items);
};

struct TimelineStructured {
  std::vector<TimelineItem> clusters;
  std::int64_t total_count = 0;
  std::optional<std::string> location_keyword;  // left out when absent
};

// One ticket row of a list answer; all 22 keys always present.
struct TicketListItem {
  std::string ticket_record_id;
  std::string line_type;
  std::optional<std::string> ticket_name;
  std::string biz_date;
  std::optional<std::string> end_date;
  std::optional<double> amount;
  std::optional<std::string> origin_city;
  std::optional<std::string> dest_city;
  std::optional<std::string> start_location;
  std::optional<std::string> end_location;
  std::optional<std::string> service_provider;
  std::optional<std::string> flight_train_number;
  std::optional<std::string> hotel_name;
  std::optional<std::string> departure_time;
  std::optional<std::string> arrival_time;
  std::optional<std::string> invoice_number;
  std::optional<std::string> refund_flag;
  std::optional<std::string> created_at;
  std::optional<std::string> ocr_content;
  std::optional<std::string> local_path;
  std::optional<std::string> purchaser_name;
  std::optional<std::string> purchaser_tax_id;
  bool operator==(const TicketListItem&) const = default;

  // Reads one row back (object, or an array of all 22 values); the error is
  // the JSON reader's message.
  static std::expected<TicketListItem, std::string> deserialize(const nlohmann::json& value);
};

struct TicketsStructured {
  std::vector<TicketListItem> tickets;
  std::int64_t total_count = 0;
  std::map<std::string, std::int32_t> type_distribution;
  std::optional<std::int64_t> hotel_invoice_scanned;  // the three optionals are left out when absent
  std::optional<std::int64_t> hotel_folio_scanned;
  std::optional<std::string> compliance_check;
  bool operator==(const TicketsStructured&) const = default;

  // Reads the "structured" member of a tickets answer back; nothing partial
  // is ever returned. Missing and null optionals are absent.
  static std::expected<TicketsStructured, std::string> deserialize(const nlohmann::json& value);
};

struct ExplainMetricStructured {
  std::string metric_id;
  std::string metric_label;
  std::string description;
  std::string default_time_role;
};

// ---- anomaly payload

enum class FindingCategory { compliance, completeness, amount, timeline, data_quality };
enum class FindingSeverity { error, warning, info };
std::string_view to_text(FindingCategory v);
std::string_view to_text(FindingSeverity v);

// cluster_id and metadata are left out when absent.
struct RuleFinding {
  std::string rule_id;
  std::string name_zh;
  FindingSeverity severity = FindingSeverity::info;
  std::string description;
  std::vector<std::string> ticket_ids;
  std::optional<std::string> cluster_id;
  std::optional<nlohmann::json> metadata;
};

struct DuplicateGroup {
  std::string description;
  std::vector<std::string> ticket_ids;
};

// expected_location is null when absent; the ten before/after fields are left out.
struct DateGap {
  std::string before_date;
  std::string after_date;
  std::int64_t gap_days = 0;
  std::optional<std::string> expected_location;
  std::optional<std::string> before_ticket_id;
  std::optional<std::string> after_ticket_id;
  std::optional<std::string> before_line_type;
  std::optional<std::string> after_line_type;
  std::optional<std::string> before_origin_city;
  std::optional<std::string> before_dest_city;
  std::optional<std::string> after_origin_city;
  std::optional<std::string> after_dest_city;
  std::optional<double> before_amount;
  std::optional<double> after_amount;
};

struct AmountAnomaly {
  std::string ticket_id;
  double amount = 0;
  double average_amount = 0;
  double deviation_pct = 0;
};

struct FindingCounts {
  std::uint64_t total_findings = 0;
  std::uint64_t compliance_count = 0;
  std::uint64_t completeness_count = 0;
  std::uint64_t amount_count = 0;
  std::uint64_t timeline_count = 0;
  std::uint64_t data_quality_count = 0;
  std::uint64_t error_count = 0;
  std::uint64_t warning_count = 0;
  std::uint64_t info_count = 0;
};

// A RuleFinding with an id and a category in front.
struct AnomalyFinding {
  std::string finding_id;
  FindingCategory category = FindingCategory::data_quality;
  std::string rule_id;
  std::string name_zh;
  FindingSeverity severity = FindingSeverity::info;
  std::string description;
  std::vector<std::string> ticket_ids;
  std::optional<std::string> cluster_id;
  std::optional<nlohmann::json> metadata;
};

// Counts and summary are written as held, never derived from the lists.
struct AnomalyStructured {
  std::vector<RuleFinding> rule_findings;
  std::vector<DuplicateGroup> duplicates;
  std::vector<DateGap> missing_dates;
  std::vector<AmountAnomaly> amount_anomalies;
  std::uint64_t duplicate_count = 0;
  std::uint64_t date_gap_count = 0;
  std::uint64_t amount_anomaly_count = 0;
  std::uint64_t rule_finding_count = 0;
  std::optional<std::string> start_date;  // null when absent
  std::optional<std::string> end_date;
  bool all_time = false;
  std::int64_t scanned_ticket_count = 0;
  FindingCounts summary;
  std::vector<AnomalyFinding> findings;
};

// ---- trip distribution payload (rows kept in the order received)

struct CityRow {
  std::string name;
  std::int64_t count = 0;
  double amount = 0;
  bool is_new = false;
};
struct TransportModeRow {
  std::string mode;
  std::int64_t leg_count = 0;
  double amount = 0;
};
struct RouteRow {
  std::string origin;
  std::string destination;
  std::int64_t count = 0;
  double amount = 0;
};
struct HotelCityRow {
  std::string city;
  std::int64_t stay_count = 0;
  std::int64_t nights = 0;
  double amount = 0;
};
struct HotelBrandRow {
  std::string hotel_name;
  std::string city;
  std::int64_t stay_count = 0;
  std::int64_t nights = 0;
  double amount = 0;
  std::optional<std::string> chain_name;  // null when absent
};
struct HotelChainRow {
  std::string chain_name;
  std::int64_t stay_count = 0;
  std::int64_t nights = 0;
  double amount = 0;
};

struct TripDistributionStructured {
  std::string start_date;
  std::string end_date;
  std::int64_t total_trips = 0;
  double total_amount = 0;
  std::int64_t hotel_nights = 0;
  std::int64_t transport_leg_count = 0;
  std::vector<CityRow> city_rows;
  std::vector<TransportModeRow> transport_mode_rows;
  std::vector<RouteRow> top_routes;
  std::vector<HotelCityRow> hotel_by_city;
  std::vector<HotelBrandRow> hotel_brand_rows;
  std::vector<HotelChainRow> hotel_chain_rows;
  std::int64_t new_city_count = 0;
};

// ---- the payload union and its writers

using StructuredPayload =
    std::variant<StatisticsStructured, ComparisonStructured, AnomalyStructured, TimelineStructured,
                 TicketsStructured, ExplainMetricStructured, TripDistributionStructured>;

// The object of the record the payload holds (no kind key). Every writer here
// writes its texts as valid UTF-8 (ill-formed bytes become U+FFFD), so the
// answer can always be dumped. Only a broken writer fails: std::logic_error
// whose message begins with the record kind ("TicketsStructured: ...").
nlohmann::json serialize_structured_payload(const StructuredPayload& payload);
// The sixteen-key totals object (the Statistics kind and the answer's totals block).
nlohmann::json serialize_totals_block(const StatisticsStructured& totals);
nlohmann::json serialize_period_summary(const PeriodSummary& period);
// One row of a tickets payload, all 22 keys.
nlohmann::json serialize_ticket_list_item(const TicketListItem& item);
// Sets "city_distribution" on `object` to [[city, count], ...], replacing any earlier value.
void serialize_city_distribution_field(nlohmann::json& object, const std::vector<CityCount>& entries);
// Sets "nl2sql_call_count" on `object`.
void serialize_nl2sql_call_count_field(nlohmann::json& object, std::uint32_t count);
nlohmann::json serialize_finding_counts(const FindingCounts& counts);
// One rule finding, "cluster_id" and "metadata" left out when absent.
nlohmann::json serialize_rule_finding(const RuleFinding& finding);
nlohmann::json serialize_anomaly_finding(const std::vector<AnomalyFinding>& findings);
nlohmann::json serialize_trip_distribution_summary(const TripDistributionStructured& distribution);

}  // namespace kvr::ai::plan
