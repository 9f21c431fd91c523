// The insight command's result object: the common blocks, the kind-specific
// block derived from the payload, and the retrieval and clarification forms.
#include "ai/plan/insight_response.h"

#include "util/json_utf8.h"

#include <cmath>
#include <stdexcept>

namespace kvr::ai::plan {

namespace {

using nlohmann::json;

// Texts go through here before entering the object because nlohmann's dump throws by default on a
// string that is not valid UTF-8.
json text(const std::string& s) { return json(util::json::valid_text(s)); }

// Order and duplicates are kept, and an empty list becomes [] rather than null.
json text_list(const std::vector<std::string>& list) {
  json a = json::array();
  for (const auto& s : list) a.push_back(text(s));
  return a;
}

// JSON has no form for NaN or infinity, so such a figure becomes null and the key stays present.
json num(double d) { return std::isfinite(d) ? json(d) : json(nullptr); }

// A JSON value that another stage built (row counts, sources, metadata),
// copied with its texts made valid.
json valid_copy(json value) {
  // The value was taken by copy, so the repair leaves the caller's record as it was.
  util::json::replace_invalid_utf8(value);
  return value;
}

// Percent change with the division first: 1 on 3 gives 33.33333333333333.
double change_pct(double change, double base) { return base > 0.0 ? change / base * 100.0 : 0.0; }

// The returned reference points into the answer and is valid only as long as the answer is. A
// mismatch throws with the given message instead of producing an object with a missing block.
template <class Payload>
const Payload& payload_of(const InsightAnswer& answer, const char* message) {
  const auto* p = std::get_if<Payload>(&answer.structured);
  if (p == nullptr) throw std::logic_error(message);
  return *p;
}

// Period a is the base throughout. The absolute changes are taken from the payload as they stand,
// while the percentages and the change per city are worked out here.
json comparison_block(const ComparisonStructured& c) {
  json o = json::object();
  o["period1"] = serialize_period_summary(c.period_a);
  o["period2"] = serialize_period_summary(c.period_b);
  o["trip_count_change"] = c.trip_count_change;
  // With 4 trips in period a and a change of 2 this gives 50. With no trips in period a,
  // change_pct answers 0 instead of dividing, so the key holds a number and not null.
  o["trip_count_change_pct"] =
      num(change_pct(static_cast<double>(c.trip_count_change), static_cast<double>(c.period_a.total_trips)));
  o["total_amount_change"] = num(c.total_amount_change);
  o["total_amount_change_pct"] = num(change_pct(c.total_amount_change, c.period_a.total_amount));
  o["hotel_nights_change"] = c.hotel_nights_change;
  json cities = json::array();
  // The position counts all rows, named ones included: an unnamed city in second place becomes
  // "城市2" even when it is the only one without a name.
  for (std::size_t i = 0; i < c.city_changes.size(); ++i) {
    const CityChange& ch = c.city_changes[i];
    json row = json::object();
    // The page shows a name for every row: an unnamed city gets its position.
    row["city"] = ch.city.empty() ? json("城市" + std::to_string(i + 1)) : text(ch.city);
    row["period1_count"] = ch.count_a;
    row["period2_count"] = ch.count_b;
    // Later minus earlier, so 5 trips in period a and 2 in period b give -3.
    row["change"] = ch.count_b - ch.count_a;
    cities.push_back(std::move(row));
  }
  o["city_changes"] = std::move(cities);
  return o;
}

// All four lists are always written, but only one side is ever filled: either the rule findings or
// the three older lists. The counts in "summary" and the "findings" come from the payload in both
// cases, so they can speak of items whose older list is empty here.
json anomalies_block(const AnomalyStructured& a) {
  json o = json::object();
  json rules = json::array();
  json duplicates = json::array();
  json gaps = json::array();
  json amounts = json::array();
  if (!a.rule_findings.empty()) {
    // The rule engine's findings replace the older lists in this block.
    for (const RuleFinding& f : a.rule_findings) {
      json r = serialize_rule_finding(f);
      // Here both keys are always present, null when absent.
      for (const char* key : {"cluster_id", "metadata"})
        if (!r.contains(key)) r[key] = nullptr;
      rules.push_back(std::move(r));
    }
  } else {
    // The payload's groups are written with the fixed ticket type "unknown"; the amount anomalies
    // below do the same.
    for (const DuplicateGroup& d : a.duplicates)
      duplicates.push_back(
          {{"ticket_type", "unknown"}, {"ticket_ids", text_list(d.ticket_ids)}, {"description", text(d.description)}});
    for (const DateGap& g : a.missing_dates)
      gaps.push_back({{"before_date", text(g.before_date)},
                      {"after_date", text(g.after_date)},
                      {"gap_days", g.gap_days},
                      {"expected_location", g.expected_location ? text(*g.expected_location) : json(nullptr)}});
    for (const AmountAnomaly& x : a.amount_anomalies)
      amounts.push_back({{"ticket_id", text(x.ticket_id)},
                         {"ticket_type", "unknown"},
                         {"amount", num(x.amount)},
                         {"average_amount", num(x.average_amount)},
                         {"deviation_pct", num(x.deviation_pct)}});
  }
  o["rule_findings"] = std::move(rules);
  o["duplicates"] = std::move(duplicates);
  o["missing_dates"] = std::move(gaps);
  o["amount_anomalies"] = std::move(amounts);
  // An absent bound is written as null, so the key is there whether or not the scan had a date
  // range.
  o["start_date"] = a.start_date ? text(*a.start_date) : json(nullptr);
  o["end_date"] = a.end_date ? text(*a.end_date) : json(nullptr);
  o["all_time"] = a.all_time;
  o["scanned_ticket_count"] = a.scanned_ticket_count;
  o["summary"] = serialize_finding_counts(a.summary);
  o["findings"] = serialize_anomaly_finding(a.findings);
  return o;
}

// The 21 keys of a listed ticket: "ticket_type" repeats the line type, the
// purchaser keys stay in "structured" only.
json tickets_block(const TicketsStructured& t) {
  json rows = json::array();
  for (const TicketListItem& item : t.tickets) {
    json r = serialize_ticket_list_item(item);
    r.erase("purchaser_name");
    r.erase("purchaser_tax_id");
    // at() throws if the serialized item has no "line_type", so this copy depends on
    // serialize_ticket_list_item writing that key.
    r["ticket_type"] = r.at("line_type");
    rows.push_back(std::move(r));
  }
  return rows;
}

// Without tables the key is left out altogether, not written as an empty list. The full payload
// goes under "structured" even though the kind's own block already holds data derived from it; the
// hybrid stage reads the ticket list back from there.
void put_common(json& o, const InsightAnswer& a, bool with_tables) {
  o["content"] = text(a.content);
  o["interpretation"] = serialize_interpretation(a.interpretation);
  o["provenance"] = serialize_provenance(a.provenance);
  o["query"] = text(a.query);
  if (with_tables) o["tables"] = serialize_answer_tables(a.tables);
  o["structured"] = serialize_structured_payload(a.structured);
}

// The kind's block is built first, so a payload that does not match throws before the common
// members are added. The order of the assignments does not show in the result, because
// nlohmann::json keeps object keys sorted.
json planned(ResponseKind kind, const InsightAnswer& a) {
  json o = json::object();
  switch (kind) {
    case ResponseKind::statistics: {
      const auto& s = payload_of<StatisticsStructured>(a, "Statistics response must carry StatisticsStructured");
      json stats = serialize_totals_block(s);
      // The dates come from the interpretation, not from the statistics payload, so the block
      // shows the same range as "interpretation" does.
      stats["start_date"] = text(a.interpretation.time_range_effective.start_date);
      stats["end_date"] = text(a.interpretation.time_range_effective.end_date);
      o["stats"] = std::move(stats);
      break;
    }
    case ResponseKind::comparison:
      o["comparison"] =
          comparison_block(payload_of<ComparisonStructured>(a, "Comparison response must carry ComparisonStructured"));
      break;
    case ResponseKind::anomaly:
      o["anomalies"] =
          anomalies_block(payload_of<AnomalyStructured>(a, "Anomaly response must carry AnomalyStructured"));
      break;
    case ResponseKind::timeline:
      // The hybrid stage reads "clusters" back with deserialize_timeline_items for its detail
      // table, so the written form must stay readable there; otherwise that table is rendered from
      // an empty list.
      o["clusters"] = TimelineItem::serialize(
          payload_of<TimelineStructured>(a, "Timeline response must carry TimelineStructured").clusters);
      break;
    case ResponseKind::tickets:
      o["tickets"] = tickets_block(payload_of<TicketsStructured>(a, "Tickets response must carry TicketsStructured"));
      break;
    case ResponseKind::trip_distribution:
      o["distribution"] = serialize_trip_distribution_summary(payload_of<TripDistributionStructured>(
          a, "TripDistribution response must carry TripDistributionStructured"));
      break;
    case ResponseKind::explain_metric:
      break;  // whatever payload it was given, no tables
    // build_insight_response_json routes these two kinds elsewhere, so arriving here means a wrong
    // call. Listing them keeps every kind named in the switch.
    case ResponseKind::clarification:
    case ResponseKind::rag:
      throw std::logic_error("planned answer record under a clarification or rag kind");
  }
  // insight_present picks its route by this text, so the names in to_text and the comparisons
  // there must agree.
  o["type"] = std::string(to_text(kind));
  put_common(o, a, kind != ResponseKind::explain_metric);
  return o;
}

// The text serves twice, as "content" and as the summary line, and the hints appear both under
// "structured" and as "candidates". The interpretation is a fixed one: empty start and end dates,
// no metrics and the time role "unspecified".
json clarification(const ClarificationRecord& c) {
  json o = json::object();
  o["type"] = "clarification";
  o["content"] = text(c.content);
  o["query"] = text(c.query);
  o["query_time_ms"] = c.query_time_ms;
  Interpretation fixed;
  fixed.summary_line = c.content;
  fixed.time_range_effective.time_role = "unspecified";
  o["interpretation"] = serialize_interpretation(fixed);
  o["provenance"] = serialize_provenance(c.provenance);
  // The double braces make an object with one key: hints a and b give {"hints": ["a", "b"]}.
  o["structured"] = json{{"hints", text_list(c.hints)}};
  o["candidates"] = text_list(c.hints);
  return o;
}

// A retrieval answer has no interpretation, provenance or structured payload, so readers of the
// object must not expect those keys for this type.
json rag(const RagRecord& r) {
  json o = json::object();
  o["type"] = "rag";
  o["content"] = text(r.content);
  o["sources"] = valid_copy(r.sources);
  o["query_time_ms"] = r.query_time_ms;
  o["query"] = text(r.query);
  return o;
}

}  // namespace

// The enum value is the index, so the table must follow the order of ResponseKind exactly: tickets
// has value 4 and takes the fifth name. A new kind needs its name at the same position.
std::string_view to_text(ResponseKind kind) {
  static constexpr std::string_view names[] = {"statistics", "comparison",     "anomaly",
                                               "timeline",   "tickets",        "clarification",
                                               "rag",        "explain_metric", "trip_distribution"};
  return names[static_cast<std::size_t>(kind)];
}

// The kind decides and the variant is checked against it; a record of the wrong type throws
// std::logic_error. The default branch takes the seven planned kinds, where planned() makes the
// second check, payload against kind.
nlohmann::json build_insight_response_json(InsightResponse owned) {
  switch (owned.kind) {
    case ResponseKind::clarification:
      if (const auto* c = std::get_if<ClarificationRecord>(&owned.body)) return clarification(*c);
      throw std::logic_error("Clarification response must carry the clarification record");
    case ResponseKind::rag:
      if (const auto* r = std::get_if<RagRecord>(&owned.body)) return rag(*r);
      throw std::logic_error("Rag response must carry the rag record");
    default:
      if (const auto* a = std::get_if<InsightAnswer>(&owned.body)) return planned(owned.kind, *a);
      throw std::logic_error(std::string(to_text(owned.kind)) + " response must carry an InsightAnswer");
  }
}

nlohmann::json serialize_interpretation(const Interpretation& interpretation) {
  json o = json::object();
  o["summary_line"] = text(interpretation.summary_line);
  // Each inner pair starts with a string, which is what makes nlohmann read the braces as an
  // object and not as an array of arrays.
  o["time_range_effective"] = {{"start_date", text(interpretation.time_range_effective.start_date)},
                               {"end_date", text(interpretation.time_range_effective.end_date)},
                               {"time_role", text(interpretation.time_range_effective.time_role)}};
  o["metrics_used"] = text_list(interpretation.metrics_used);
  return o;
}

nlohmann::json serialize_provenance(const Provenance& provenance) {
  json o = json::object();
  o["plan_version"] = text(provenance.plan_version);
  o["metric_ids"] = text_list(provenance.metric_ids);
  o["row_counts"] = valid_copy(provenance.row_counts);
  // An absent fingerprint is written as null, while a present but empty one stays an empty string.
  o["sql_fingerprint"] = provenance.sql_fingerprint ? text(*provenance.sql_fingerprint) : json(nullptr);
  serialize_nl2sql_call_count_field(o, provenance.nl2sql_call_count);
  o["entity_followup_used"] = provenance.entity_followup_used;
  return o;
}

nlohmann::json serialize_answer_tables(const std::vector<AnswerTable>& tables) {
  json a = json::array();
  for (const AnswerTable& t : tables)
    a.push_back({{"title", text(t.title)}, {"markdown", text(t.markdown)}, {"columns", text_list(t.columns)}});
  return a;
}

InsightResponse build_rag_answer_record(std::string question, std::string answer, nlohmann::json sources,
                                        std::uint64_t query_time_ms) {
  // RagRecord begins with the content and then the query, the reverse of this function's
  // parameters, so the answer has to come first. Both are strings, and swapping them would still
  // compile.
  return {ResponseKind::rag, RagRecord{std::move(answer), std::move(question), std::move(sources), query_time_ms}};
}

nlohmann::json build_clarification_response(std::string_view query, const PlanEnvelope& envelope,
                                            std::uint64_t query_time_ms) {
  ClarificationRecord record;
  // A present question is used even when empty; only an absent one falls back.
  record.content = envelope.clarifying_question.value_or("请补充您的查询条件。");
  record.hints = envelope.hints;
  record.query = std::string(query);
  // Only the plan version is set. The rest of the provenance keeps its defaults: no metric ids,
  // empty row counts, a null fingerprint and a call count of 0.
  record.provenance.plan_version = std::string(kPlanVersion);
  record.query_time_ms = query_time_ms;
  return build_insight_response_json({ResponseKind::clarification, std::move(record)});
}

}  // namespace kvr::ai::plan
