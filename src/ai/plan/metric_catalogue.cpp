/*
 * Serves lookups over one in-memory table of metric definitions. The table is built on the first
 * call to rows(), and the public functions read it from there: they hand out copies of rows, or
 * compare the default time roles of several ids. Nothing changes the table after it is built, so
 * calls can come in any order and a caller's edits to a returned row stay with the caller.
 */
#include "ai/plan/metric_catalogue.h"

#include <set>

namespace kvr::ai::plan {

namespace {

// Copied into the ten ticket and stay rows when the table is built; the two trip rows list only
// "city" instead.
const std::vector<std::string> kD4 = {"city", "ticket_type", "provider", "ticket_type_group"};

// The aggregates name the line types the warehouse refresh writes: hotel
// lines are "hotel_invoice", ride-hailing lines "ride_hailing_invoice" (and
// "ride_hailing_itinerary" where a warehouse has such lines).
const std::vector<MetricDefinition>& rows() {
  // Values follow the field order of MetricDefinition. Filters carry table aliases such as at, hi
  // or ct, so a query using them must declare the same aliases. The amount sums use ELSE 0 but the
  // counts have no ELSE, because COUNT skips nulls and would count a zero. For flight 500, train
  // 200 and flight 300, flight_amount is 800 and flight_leg_count is 2; with ELSE 0 the count
  // would be 3.
  static const std::vector<MetricDefinition> catalogue = {
      {"total_spend_all_types", "全类型票据金额合计", "SUM(amount)", {"dwd_ticket_fact", "archive_tickets"},
       {"at.deleted_at IS NULL"}, kD4, TimeRole::unspecified, MetricGrain::TicketLine},
      {"hotel_amount", "酒店相关金额", "SUM(CASE WHEN line_type='hotel_invoice' THEN amount ELSE 0 END)",
       {"dwd_ticket_fact", "hotel_invoices", "archive_tickets"}, {"at.deleted_at IS NULL", "hi.total_amount IS NOT NULL"},
       kD4, TimeRole::hotel_stay, MetricGrain::TicketLine},
      {"hotel_nights", "住宿晚数", "SUM(stay_nights)", {"dwd_ticket_fact", "hotel_folios", "archive_tickets"},
       {"at.deleted_at IS NULL", "hf.check_out_date IS NOT NULL"}, kD4, TimeRole::hotel_stay, MetricGrain::StayNight},
      {"flight_amount", "机票金额", "SUM(CASE WHEN line_type='flight' THEN amount ELSE 0 END)",
       {"dwd_ticket_fact", "flight_tickets", "archive_tickets"}, {"at.deleted_at IS NULL", "ft.total_amount IS NOT NULL"},
       kD4, TimeRole::travel_departure, MetricGrain::TicketLine},
      {"flight_leg_count", "航段数", "COUNT(CASE WHEN line_type='flight' THEN 1 END)",
       {"dwd_ticket_fact", "flight_tickets", "archive_tickets"}, {"at.deleted_at IS NULL"}, kD4,
       TimeRole::travel_departure, MetricGrain::TicketLine},
      {"train_amount", "火车票金额", "SUM(CASE WHEN line_type='train' THEN amount ELSE 0 END)",
       {"dwd_ticket_fact", "train_tickets", "archive_tickets"}, {"at.deleted_at IS NULL", "tt.total_amount IS NOT NULL"},
       kD4, TimeRole::travel_departure, MetricGrain::TicketLine},
      {"train_leg_count", "火车行程段数", "COUNT(CASE WHEN line_type='train' THEN 1 END)",
       {"dwd_ticket_fact", "train_tickets", "archive_tickets"}, {"at.deleted_at IS NULL"}, kD4,
       TimeRole::travel_departure, MetricGrain::TicketLine},
      {"ride_amount", "网约车金额",
       "SUM(CASE WHEN line_type IN ('ride_hailing_invoice', 'ride_hailing_itinerary') THEN amount ELSE 0 END)",
       {"dwd_ticket_fact", "ride_hailing_invoices", "archive_tickets"},
       {"at.deleted_at IS NULL", "rh.total_amount IS NOT NULL"}, kD4, TimeRole::unspecified, MetricGrain::TicketLine},
      {"ride_leg_count", "网约车订单数",
       "COUNT(CASE WHEN line_type IN ('ride_hailing_invoice', 'ride_hailing_itinerary') THEN 1 END)",
       {"dwd_ticket_fact", "ride_hailing_invoices", "archive_tickets"}, {"at.deleted_at IS NULL"}, kD4,
       TimeRole::unspecified, MetricGrain::TicketLine},
      {"ticket_count_by_type", "按类型票数", "COUNT(*)", {"dwd_ticket_fact", "archive_tickets"},
       {"at.deleted_at IS NULL"}, kD4, TimeRole::unspecified, MetricGrain::TicketLine},
      {"trip_spend_total", "出差单元票据金额合计", "SUM(tf.amount)", {"dwd_cluster_ticket", "dwd_ticket_fact"},
       {"ct.cluster_id IS NOT NULL"}, {"city"}, TimeRole::unspecified, MetricGrain::TripUnit},
      {"trip_ticket_count", "出差单元票据数", "COUNT(DISTINCT tf.ticket_record_id)",
       {"dwd_cluster_ticket", "dwd_ticket_fact"}, {"ct.cluster_id IS NOT NULL"}, {"city"}, TimeRole::unspecified,
       MetricGrain::TripUnit},
  };
  return catalogue;
}

}  // namespace

std::vector<MetricDefinition> metric_catalogue() { return rows(); }

std::optional<MetricDefinition> find_metric(std::string_view metric_id) {
  // The comparison runs row by row, and the hit is copied out, so the result does not point into
  // the table.
  for (const auto& m : rows())
    if (m.metric_id == metric_id) return m;
  return std::nullopt;
}

// Collects the roles in a set, so repeated ids or ids sharing a role count once, and unknown ids
// add nothing. For example, flight_amount with train_leg_count gives only travel_departure and
// returns false, while hotel_amount with flight_amount gives two roles and returns true. The
// unspecified role counts like the others, so total_spend_all_types with flight_amount is also
// true.
bool metric_default_time_roles(const std::vector<std::string>& metric_ids) {
  std::set<TimeRole> roles;
  for (const auto& id : metric_ids)
    for (const auto& m : rows())
      if (m.metric_id == id) {
        roles.insert(m.default_time_role);
        break;
      }
  return roles.size() >= 2;
}

}  // namespace kvr::ai::plan
