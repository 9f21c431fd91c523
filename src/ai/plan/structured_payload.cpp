/*
 * Converts the structured part of an answer to JSON. serialize_structured_payload visits the
 * variant and picks the writer for its type, and the writers fill their objects through small
 * helpers for texts, numbers and lists. These helpers pass texts through a UTF-8 repair and turn
 * non-finite doubles into null. An absent value is written as null by the opt_ helpers but loses
 * its key with put_if, so the choice of helper is part of the output format. The functions after
 * the anonymous namespace share these helpers and also give access to single parts, such as one
 * finding or the totals.
 */
#include "ai/plan/structured_payload.h"

#include "util/json_utf8.h"

#include <cmath>
#include <stdexcept>

namespace kvr::ai::plan {

namespace {

using nlohmann::json;

// JSON has no NaN or infinity. Storing null here makes the value in memory agree with what a dump
// would print.
json num(double d) { return std::isfinite(d) ? json(d) : json(nullptr); }
// An absent value and a non-finite one both end up as null, so a reader can't tell them apart.
json opt_num(const std::optional<double>& d) { return d ? num(*d) : json(nullptr); }
// Every text goes through here: a bad OCR or database text must not make a
// later dump of the answer throw.
json text(const std::string& s) { return json(util::json::valid_text(s)); }
// Keeps the key in the object with a null value, in contrast to put_if.
json opt_text(const std::optional<std::string>& s) { return s ? text(*s) : json(nullptr); }
template <class I>
json opt_int(const std::optional<I>& v) {
  return v ? json(*v) : json(nullptr);
}
// Starts from an explicit array because a default json value is null: an empty list must come out
// as [].
json text_list(const std::vector<std::string>& list) {
  json a = json::array();
  for (const auto& s : list) a.push_back(text(s));
  return a;
}
// Sets `key` only when the value is present ("omitted" absence rule).
void put_if(json& o, const char* key, const std::optional<std::string>& s) {
  if (s) o[key] = text(*s);
}
// Only absence drops the key. A present but non-finite value still writes it, with null.
void put_if(json& o, const char* key, const std::optional<double>& d) {
  if (d) o[key] = num(*d);
}

// Writes one array element per item, in list order, with `write` giving the element. An empty list
// gives [].
template <class T, class F>
json rows(const std::vector<T>& list, F&& write) {
  json a = json::array();
  for (const auto& item : list) a.push_back(write(item));
  return a;
}

// The changes are written as they stand in the record; they are not worked out here from the two
// periods.
json comparison(const ComparisonStructured& c) {
  json o = json::object();
  o["period_a"] = serialize_period_summary(c.period_a);
  o["period_b"] = serialize_period_summary(c.period_b);
  o["trip_count_change"] = c.trip_count_change;
  o["total_amount_change"] = num(c.total_amount_change);
  o["hotel_nights_change"] = c.hotel_nights_change;
  // Each change is a three-element array of city, count in period A and count in period B. Readers
  // go by position, so the order must not change.
  o["city_changes"] = rows(c.city_changes, [](const CityChange& ch) { return json::array({text(ch.city), ch.count_a, ch.count_b}); });
  return o;
}

// Two absence rules meet here: origin_city and distance_km disappear when absent, while the other
// optional fields stay as null.
json timeline_item(const TimelineItem& t) {
  json o = json::object();
  o["cluster_id"] = text(t.cluster_id);
  o["cluster_name"] = text(t.cluster_name);
  o["start_date"] = text(t.start_date);
  o["end_date"] = text(t.end_date);
  o["city_name"] = opt_text(t.city_name);
  put_if(o, "origin_city", t.origin_city);
  put_if(o, "distance_km", t.distance_km);
  o["total_tickets"] = t.total_tickets;
  o["total_amount"] = opt_num(t.total_amount);
  o["hotel_nights"] = t.hotel_nights;
  o["transport_type"] = opt_text(t.transport_type);
  o["transport_number"] = opt_text(t.transport_number);
  o["departure_time"] = opt_text(t.departure_time);
  o["arrival_time"] = opt_text(t.arrival_time);
  o["hotel_name"] = opt_text(t.hotel_name);
  o["check_out_date"] = opt_text(t.check_out_date);
  o["stay_nights"] = opt_int(t.stay_nights);
  // TicketDetail writes itself, so the keys of a detail are set by its own serialize and not by
  // this writer.
  o["ticket_details"] = rows(t.ticket_details, [](const TicketDetail& d) { return json(d.serialize()); });
  return o;
}

// total_count is written as given and need not equal the length of clusters.
json timeline(const TimelineStructured& t) {
  json o = json::object();
  o["clusters"] = TimelineItem::serialize(t.clusters);
  o["total_count"] = t.total_count;
  put_if(o, "location_keyword", t.location_keyword);
  return o;
}

// Every ticket gets the same set of keys: absent values are null and nothing is left out. That
// lets readers treat the list as a table with fixed columns.
json ticket_item(const TicketListItem& t) {
  json o = json::object();
  o["ticket_record_id"] = text(t.ticket_record_id);
  o["line_type"] = text(t.line_type);
  o["ticket_name"] = opt_text(t.ticket_name);
  o["biz_date"] = text(t.biz_date);
  o["end_date"] = opt_text(t.end_date);
  o["amount"] = opt_num(t.amount);
  o["origin_city"] = opt_text(t.origin_city);
  o["dest_city"] = opt_text(t.dest_city);
  o["start_location"] = opt_text(t.start_location);
  o["end_location"] = opt_text(t.end_location);
  o["service_provider"] = opt_text(t.service_provider);
  o["flight_train_number"] = opt_text(t.flight_train_number);
  o["hotel_name"] = opt_text(t.hotel_name);
  o["departure_time"] = opt_text(t.departure_time);
  o["arrival_time"] = opt_text(t.arrival_time);
  o["invoice_number"] = opt_text(t.invoice_number);
  o["refund_flag"] = opt_text(t.refund_flag);
  o["created_at"] = opt_text(t.created_at);
  o["ocr_content"] = opt_text(t.ocr_content);
  o["local_path"] = opt_text(t.local_path);
  o["purchaser_name"] = opt_text(t.purchaser_name);
  o["purchaser_tax_id"] = opt_text(t.purchaser_tax_id);
  return o;
}

json tickets(const TicketsStructured& t) {
  json o = json::object();
  o["tickets"] = rows(t.tickets, ticket_item);
  o["total_count"] = t.total_count;
  json types = json::object();
  // Keys need the UTF-8 repair as much as values do, since a dump throws on bad bytes in either.
  for (const auto& [k, v] : t.type_distribution) types[util::json::valid_text(k)] = v;
  o["type_distribution"] = std::move(types);
  // Written only when set, so a reader can tell an unset value from a set one.
  if (t.hotel_invoice_scanned) o["hotel_invoice_scanned"] = *t.hotel_invoice_scanned;
  if (t.hotel_folio_scanned) o["hotel_folio_scanned"] = *t.hotel_folio_scanned;
  put_if(o, "compliance_check", t.compliance_check);
  return o;
}

json explain(const ExplainMetricStructured& e) {
  // nlohmann reads a brace list as an object when each element is a pair that starts with a
  // string. An element of another shape would turn the whole list into an array.
  return json{{"metric_id", text(e.metric_id)},
              {"metric_label", text(e.metric_label)},
              {"description", text(e.description)},
              {"default_time_role", text(e.default_time_role)}};
}

// The seven keys a rule finding and a categorised finding share.
void finding_common(json& o, const std::string& rule_id, const std::string& name_zh, FindingSeverity severity,
                    const std::string& description, const std::vector<std::string>& ticket_ids,
                    const std::optional<std::string>& cluster_id, const std::optional<json>& metadata) {
  o["rule_id"] = text(rule_id);
  o["name_zh"] = text(name_zh);
  o["severity"] = to_text(severity);
  o["description"] = text(description);
  o["ticket_ids"] = text_list(ticket_ids);
  // A finding without a cluster has no cluster_id key at all, rather than a null one.
  put_if(o, "cluster_id", cluster_id);
  if (metadata) {
    // Metadata is free-form JSON, so its strings can't go through text() one by one. It is copied
    // first and the copy is repaired in place, which leaves the finding itself unchanged.
    o["metadata"] = *metadata;
    util::json::replace_invalid_utf8(o["metadata"]);
  }
}

// expected_location stays as null when absent, while the optional details of the tickets before
// and after the gap are dropped.
json date_gap(const DateGap& g) {
  json o = json::object();
  o["before_date"] = text(g.before_date);
  o["after_date"] = text(g.after_date);
  o["gap_days"] = g.gap_days;
  o["expected_location"] = opt_text(g.expected_location);
  put_if(o, "before_ticket_id", g.before_ticket_id);
  put_if(o, "after_ticket_id", g.after_ticket_id);
  put_if(o, "before_line_type", g.before_line_type);
  put_if(o, "after_line_type", g.after_line_type);
  put_if(o, "before_origin_city", g.before_origin_city);
  put_if(o, "before_dest_city", g.before_dest_city);
  put_if(o, "after_origin_city", g.after_origin_city);
  put_if(o, "after_dest_city", g.after_dest_city);
  put_if(o, "before_amount", g.before_amount);
  put_if(o, "after_amount", g.after_amount);
  return o;
}

// The counts come from the record and are not recounted from the lists written beside them, so
// whoever fills the record must keep the two in step.
json anomaly(const AnomalyStructured& a) {
  json o = json::object();
  o["rule_findings"] = rows(a.rule_findings, serialize_rule_finding);
  o["duplicates"] = rows(a.duplicates, [](const DuplicateGroup& d) {
    return json{{"description", text(d.description)}, {"ticket_ids", text_list(d.ticket_ids)}};
  });
  o["missing_dates"] = rows(a.missing_dates, date_gap);
  o["amount_anomalies"] = rows(a.amount_anomalies, [](const AmountAnomaly& x) {
    return json{{"ticket_id", text(x.ticket_id)},
                {"amount", num(x.amount)},
                {"average_amount", num(x.average_amount)},
                {"deviation_pct", num(x.deviation_pct)}};
  });
  o["duplicate_count"] = a.duplicate_count;
  o["date_gap_count"] = a.date_gap_count;
  o["amount_anomaly_count"] = a.amount_anomaly_count;
  o["rule_finding_count"] = a.rule_finding_count;
  o["start_date"] = opt_text(a.start_date);
  o["end_date"] = opt_text(a.end_date);
  o["all_time"] = a.all_time;
  o["scanned_ticket_count"] = a.scanned_ticket_count;
  o["summary"] = serialize_finding_counts(a.summary);
  // Holds the categorised findings, which carry finding_id and category on top of the keys used in
  // rule_findings.
  o["findings"] = serialize_anomaly_finding(a.findings);
  return o;
}

}  // namespace

// The enum value is the index into the table, so the texts must follow the declaration order of
// FindingCategory. A new category needs its text here, or the index runs past the end of the
// array.
std::string_view to_text(FindingCategory v) {
  static constexpr std::string_view texts[] = {"compliance", "completeness", "amount", "timeline", "data_quality"};
  return texts[static_cast<std::size_t>(v)];
}

// Indexed in the same way: value 0 gives "error", 1 "warning" and 2 "info".
std::string_view to_text(FindingSeverity v) {
  static constexpr std::string_view texts[] = {"error", "warning", "info"};
  return texts[static_cast<std::size_t>(v)];
}

// Writes the shared finding keys alone. The anomaly payload uses this same function for its
// rule_findings, so a change shows in both places.
nlohmann::json serialize_rule_finding(const RuleFinding& f) {
  json o = json::object();
  finding_common(o, f.rule_id, f.name_zh, f.severity, f.description, f.ticket_ids, f.cluster_id, f.metadata);
  return o;
}

nlohmann::json serialize_ticket_list_item(const TicketListItem& item) { return ticket_item(item); }

nlohmann::json TimelineItem::serialize(const std::vector<TimelineItem>& items) { return rows(items, timeline_item); }

// This object is the whole output for a statistics payload, so a key added here shows up there
// too.
nlohmann::json serialize_totals_block(const StatisticsStructured& s) {
  json o = json::object();
  o["total_trips"] = s.total_trips;
  o["total_tickets"] = s.total_tickets;
  o["total_amount"] = num(s.total_amount);
  o["hotel_nights"] = s.hotel_nights;
  o["hotel_amount"] = num(s.hotel_amount);
  o["flight_count"] = s.flight_count;
  o["flight_amount"] = num(s.flight_amount);
  o["train_count"] = s.train_count;
  o["train_amount"] = num(s.train_amount);
  o["ride_count"] = s.ride_count;
  o["ride_amount"] = num(s.ride_amount);
  o["toll_count"] = s.toll_count;
  o["toll_amount"] = num(s.toll_amount);
  o["food_count"] = s.food_count;
  o["food_amount"] = num(s.food_amount);
  // Adds the city list to this same object as one more key, not as a nested block.
  serialize_city_distribution_field(o, s.city_distribution);
  return o;
}

// Carries fewer figures than the totals block: there are no ride, food or city entries. A
// comparison writes both of its periods through this function.
nlohmann::json serialize_period_summary(const PeriodSummary& p) {
  json o = json::object();
  o["start_date"] = text(p.start_date);
  o["end_date"] = text(p.end_date);
  o["total_trips"] = p.total_trips;
  o["total_tickets"] = p.total_tickets;
  o["total_amount"] = num(p.total_amount);
  o["hotel_nights"] = p.hotel_nights;
  o["hotel_amount"] = num(p.hotel_amount);
  o["flight_count"] = p.flight_count;
  o["flight_amount"] = num(p.flight_amount);
  o["train_count"] = p.train_count;
  o["train_amount"] = num(p.train_amount);
  o["toll_count"] = p.toll_count;
  o["toll_amount"] = num(p.toll_amount);
  return o;
}

// Sets the key on the caller's object and replaces an earlier value. Each entry is a two-element
// array: Beijing with 3 visits becomes ["Beijing", 3].
void serialize_city_distribution_field(nlohmann::json& object, const std::vector<CityCount>& entries) {
  object["city_distribution"] = rows(entries, [](const CityCount& c) { return json::array({text(c.city), c.count}); });
}

// The target must be an object or null. nlohmann turns null into an object on the first key and
// throws for any other type.
void serialize_nl2sql_call_count_field(nlohmann::json& object, std::uint32_t count) {
  object["nl2sql_call_count"] = count;
}

nlohmann::json serialize_finding_counts(const FindingCounts& c) {
  return json{{"total_findings", c.total_findings},   {"compliance_count", c.compliance_count},
              {"completeness_count", c.completeness_count}, {"amount_count", c.amount_count},
              {"timeline_count", c.timeline_count},   {"data_quality_count", c.data_quality_count},
              {"error_count", c.error_count},         {"warning_count", c.warning_count},
              {"info_count", c.info_count}};
}

// Writes the identifying keys of each finding, then lets finding_common add the rest, so both
// kinds of finding keep the same shared format.
nlohmann::json serialize_anomaly_finding(const std::vector<AnomalyFinding>& findings) {
  return rows(findings, [](const AnomalyFinding& f) {
    json o = json::object();
    o["finding_id"] = text(f.finding_id);
    o["category"] = to_text(f.category);
    finding_common(o, f.rule_id, f.name_zh, f.severity, f.description, f.ticket_ids, f.cluster_id, f.metadata);
    return o;
  });
}

// Each list becomes an array of objects with named keys, unlike the positional arrays used for
// city_distribution and city_changes.
nlohmann::json serialize_trip_distribution_summary(const TripDistributionStructured& d) {
  json o = json::object();
  o["start_date"] = text(d.start_date);
  o["end_date"] = text(d.end_date);
  o["total_trips"] = d.total_trips;
  o["total_amount"] = num(d.total_amount);
  o["hotel_nights"] = d.hotel_nights;
  o["transport_leg_count"] = d.transport_leg_count;
  o["city_rows"] = rows(d.city_rows, [](const CityRow& r) {
    return json{{"name", text(r.name)}, {"count", r.count}, {"amount", num(r.amount)}, {"is_new", r.is_new}};
  });
  o["transport_mode_rows"] = rows(d.transport_mode_rows, [](const TransportModeRow& r) {
    return json{{"mode", text(r.mode)}, {"leg_count", r.leg_count}, {"amount", num(r.amount)}};
  });
  o["top_routes"] = rows(d.top_routes, [](const RouteRow& r) {
    return json{{"origin", text(r.origin)}, {"destination", text(r.destination)}, {"count", r.count}, {"amount", num(r.amount)}};
  });
  o["hotel_by_city"] = rows(d.hotel_by_city, [](const HotelCityRow& r) {
    return json{{"city", text(r.city)}, {"stay_count", r.stay_count}, {"nights", r.nights}, {"amount", num(r.amount)}};
  });
  o["hotel_brand_rows"] = rows(d.hotel_brand_rows, [](const HotelBrandRow& r) {
    // chain_name is null for a hotel without a known chain, whereas the chain rows below always
    // have a name.
    return json{{"hotel_name", text(r.hotel_name)}, {"city", text(r.city)},          {"stay_count", r.stay_count},
                {"nights", r.nights},         {"amount", num(r.amount)}, {"chain_name", opt_text(r.chain_name)}};
  });
  o["hotel_chain_rows"] = rows(d.hotel_chain_rows, [](const HotelChainRow& r) {
    return json{{"chain_name", text(r.chain_name)}, {"stay_count", r.stay_count}, {"nights", r.nights},
                {"amount", num(r.amount)}};
  });
  // Written as given; it is not counted here from the is_new flags of the city rows.
  o["new_city_count"] = d.new_city_count;
  return o;
}

nlohmann::json serialize_structured_payload(const StructuredPayload& payload) {
  // Has one overload per payload type. std::visit needs a match for every alternative of the
  // variant, so a new payload type needs a writer here.
  struct Writer {
    json operator()(const StatisticsStructured& s) const { return serialize_totals_block(s); }
    json operator()(const ComparisonStructured& c) const { return comparison(c); }
    json operator()(const AnomalyStructured& a) const { return anomaly(a); }
    json operator()(const TimelineStructured& t) const { return timeline(t); }
    json operator()(const TicketsStructured& t) const { return tickets(t); }
    json operator()(const ExplainMetricStructured& e) const { return explain(e); }
    json operator()(const TripDistributionStructured& d) const { return serialize_trip_distribution_summary(d); }
  };
  // Indexed by payload.index(), so the names must stay in the order of the variant's alternatives.
  // They are used only in the error text.
  static constexpr const char* kinds[] = {"StatisticsStructured", "ComparisonStructured", "AnomalyStructured",
                                          "TimelineStructured",   "TicketsStructured",    "ExplainMetricStructured",
                                          "TripDistributionStructured"};
  // A JSON library error is rethrown as std::logic_error with the payload's type name in front,
  // which tells the caller which writer failed. Other exceptions pass through unchanged.
  try {
    return std::visit(Writer{}, payload);
  } catch (const nlohmann::json::exception& e) {
    // Only a broken writer gets here: no value of a record can make writing fail.
    throw std::logic_error(std::string(kinds[payload.index()]) + ": " + e.what());
  }
}

}  // namespace kvr::ai::plan
