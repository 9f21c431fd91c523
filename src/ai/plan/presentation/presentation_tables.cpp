// The trip and ticket detail tables and the route narrative of a trip.
#include "ai/plan/presentation/presentation_helpers.h"

#include "ai/plan/presentation/template_answer_parts.h"
#include "ai/trip_cluster/home_city.h"
#include "db/refund_flag.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace kvr::ai::plan::presentation {

namespace {

using util::text::trim;

// Absent and blank texts both become empty, so callers need a single empty() test.
std::string trimmed_or_empty(const std::optional<std::string>& text) {
  return text ? std::string(trim(*text)) : std::string();
}

// A place of a leg mapped to its city: the city field when present (even
// blank), else the location field.
std::string leg_city(const std::optional<std::string>& city, const std::optional<std::string>& location) {
  // Both operands are lvalues of one type, so the reference binds to the chosen field without a
  // copy.
  const std::optional<std::string>& chosen = city ? city : location;
  if (!chosen) return {};
  return trip_cluster::normalize_place_to_city(trim(*chosen));
}

// The remark joins the train number and a refund flag worth showing; 非退票 and 正常 mark the ordinary
// case and are left out. "G12" with flag "改签" gives "G12（改签）", the flag stands alone without a
// number, and "-" appears when neither is there.
std::string train_remark(const TicketDetail& row) {
  const std::string number = trimmed_or_empty(row.flight_train_number);
  const std::string flag = trimmed_or_empty(row.refund_flag);
  if (!flag.empty() && flag != "非退票" && flag != "正常")
    return number.empty() ? flag : fmt::format("{}（{}）", number, flag);
  return number.empty() ? std::string("-") : number;
}

// Writes nine cells whose order must match the header row in render_trip_detail_table. Anything
// that is not a train is labelled a flight, which holds because only rows accepted by
// is_listed_transport_leg get here.
std::string leg_row(const TicketDetail& row) {
  const bool train = row.line_type == "train";
  const std::string remark =
      train ? train_remark(row) : (trimmed_or_empty(row.flight_train_number).empty() ? std::string("-")
                                                                                     : trimmed_or_empty(row.flight_train_number));
  // A leg without an end date is taken to arrive on the day it is dated.
  const std::string& arrival_date = row.end_date && !row.end_date->empty() ? *row.end_date : row.biz_date;
  return fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} | {} |", train ? "火车" : "航班",
                     detail_departure_place(row), row.biz_date, row.departure_time.value_or("-"),
                     detail_arrival_place(row), arrival_date, row.arrival_time.value_or("-"), remark,
                     row.amount ? format_amount_plain(*row.amount) : std::string("-"));
}

bool is_hotel_role(std::string_view line_type) {
  return line_type == "hotel" || line_type == "hotel_folio" || line_type == "hotel_invoice";
}

// "-" is treated as a placeholder for no value. The text is not trimmed, so a lone space counts as
// present.
bool present_and_marked(const std::optional<std::string>& text) { return text && !text->empty() && *text != "-"; }

std::string_view ticket_type_label(std::string_view line_type) {
  if (line_type == "train") return "🚄 火车";
  if (line_type == "flight") return "✈️ 机票";
  if (line_type == "hotel" || line_type == "hotel_invoice") return "🏨 酒店住宿";
  if (line_type == "toll_invoice") return "🛣️ 路桥费";
  if (line_type == "dining_invoice") return "🍽️ 餐饮";
  if (line_type == "ride_hailing_invoice") return "🚗 网约车";
  return "📋 其他";
}

// The field is chosen by presence before it is trimmed: a blank hotel name is still chosen and
// prints "-" instead of moving on to the ticket name. Only the "hotel" type takes the hotel
// branch; a hotel invoice shows its number or service provider.
std::string ticket_last_cell(const TicketListItem& item) {
  const std::optional<std::string>& chosen = item.line_type == "hotel"
                                                 ? (item.hotel_name ? item.hotel_name : item.ticket_name)
                                                 : (item.flight_train_number ? item.flight_train_number
                                                                             : item.service_provider);
  const std::string t = trimmed_or_empty(chosen);
  return t.empty() ? std::string("-") : t;
}

}  // namespace

// Refunds are ruled out first, whatever the line type. The remaining tests keep the paperwork of a
// stay from being listed as the stay itself.
bool is_trip_detail_row(const TicketDetail& row) {
  if (db::is_refunded_flag(row.refund_flag)) return false;
  if (row.line_type == "hotel_folio" || row.line_type == "hotel_invoice") return false;
  if (row.line_type == "hotel") {
    // A "hotel" row is taken for an invoice if it carries an invoice number or if its ticket name
    // contains 发票; with neither sign it remains a stay.
    if (present_and_marked(row.invoice_number)) return false;
    if (!row.ticket_name) return true;
    return row.ticket_name->find("发票") == std::string::npos;
  }
  return true;
}

bool is_listed_transport_leg(const TicketDetail& row) {
  if (!is_trip_detail_row(row)) return false;
  if (row.line_type != "train" && row.line_type != "flight") return false;
  // Both ends are compared as cities, not as raw places, so a leg between two places that map to
  // the same city is dropped. An end that gives no city drops the leg too.
  const std::string origin = leg_city(row.origin_city, row.start_location);
  const std::string dest = leg_city(row.dest_city, row.end_location);
  return !origin.empty() && !dest.empty() && origin != dest;
}

std::string render_trip_detail_table(const std::vector<TimelineItem>& trips) {
  if (trips.empty()) return {};
  std::vector<std::string> lines = {"\n📑 **行程明细**", ""};
  // The number is the trip's position in the input, and skipped trips keep theirs: if only the
  // first and third trips have legs, the headlines read 行程1 and 行程3.
  for (std::size_t n = 1; n <= trips.size(); ++n) {
    const TimelineItem& trip = trips[n - 1];
    std::vector<const TicketDetail*> legs;
    // The pointers refer to rows inside `trips`, which is not changed here, so they stay valid
    // until the table is written.
    for (const TicketDetail& row : trip.ticket_details)
      if (is_listed_transport_leg(row)) legs.push_back(&row);
    // Skipping happens before the headline is built, so no trip appears with an empty table. If
    // this skips all trips, the section title is still returned.
    if (legs.empty()) continue;
    std::string headline = fmt::format("**行程{}：**{}", n, format_date_range_with_weekdays(trip.start_date, trip.end_date));
    if (trip.city_name && !trip.city_name->empty()) headline += fmt::format("，目的地：{}", *trip.city_name);
    if (trip.hotel_name && !trip.hotel_name->empty()) {
      // Nights are added only from one upwards; an absent or zero count leaves just the hotel
      // name.
      if (trip.stay_nights && *trip.stay_nights >= 1)
        headline += fmt::format("；住宿：{}（{}晚）", *trip.hotel_name, *trip.stay_nights);
      else
        headline += fmt::format("；住宿：{}", *trip.hotel_name);
    }
    lines.push_back(std::move(headline));
    lines.emplace_back();
    lines.emplace_back("| 类型 | 出发地点 | 出发日期 | 出发时间 | 到达地点 | 到达日期 | 到达时间 | 备注 | 金额 |");
    lines.emplace_back("|------|----------|----------|----------|----------|----------|----------|------|------|");
    for (const TicketDetail* leg : legs) lines.push_back(leg_row(*leg));
    // The blank line ends the Markdown table; without it the next headline would be read as
    // another row.
    lines.emplace_back();
  }
  return join_lines(lines);
}

// Only the part before the colon matters, or the whole text if there is none. "05:59" and "18:00"
// are night, "06:00" and "17:59" are not, and a text without a readable hour counts as not night.
bool is_night_hour(std::string_view time) {
  std::string_view hour = time.substr(0, time.find(':'));
  // One leading plus is accepted and removed by hand because from_chars does not take it; a
  // further sign is refused on the next line.
  if (!hour.empty() && hour.front() == '+') hour.remove_prefix(1);
  if (hour.empty() || hour.front() == '+' || hour.front() == '-') return false;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(hour.data(), hour.data() + hour.size(), value);
  // The end check refuses trailing characters, so "19h" is no hour even though its digits parse.
  if (ec != std::errc() || end != hour.data() + hour.size()) return false;
  return value < 6 || value >= 18;
}

// Collects three separate measures in one pass and uses the first that has something, instead of
// adding them. A stay of 2 nights whose invoice also says 2 nights counts as 2, not 4.
std::int32_t count_hotel_nights_in_details(const std::vector<TicketDetail>& rows) {
  std::int64_t hotel_nights = 0;
  std::set<std::string> sources;
  std::int64_t folio_nights = 0;
  for (const TicketDetail& row : rows) {
    if (row.line_type == "hotel") {
      hotel_nights += row.stay_nights.value_or(0);
      // The set counts a source once however many rows share it, so two hotel rows from one source
      // stand for one night when no nights are given.
      if (row.source_id) sources.insert(*row.source_id);
    } else if (row.line_type == "hotel_folio" || row.line_type == "hotel_invoice") {
      folio_nights += row.stay_nights.value_or(0);
    }
  }
  // Sums of many rows saturate rather than wrap.
  const auto capped = [](std::int64_t n) { return static_cast<std::int32_t>(std::min<std::int64_t>(n, INT32_MAX)); };
  // The order of these returns is the order of trust: nights on stay rows, then distinct stay
  // sources, then nights on folios and invoices.
  if (hotel_nights > 0) return capped(hotel_nights);
  if (!sources.empty()) return capped(static_cast<std::int64_t>(sources.size()));
  return capped(folio_nights);
}

// Collects clauses in a fixed order (destination, transport, then hotels or nights) and joins them
// with commas. Each clause is added only when its data is there, so a trip without any gives the
// empty text.
std::string describe_trip_route(const TimelineItem& trip) {
  std::vector<std::string> clauses;
  if (trip.city_name && !trip.city_name->empty()) clauses.push_back("目的地" + *trip.city_name);

  std::vector<const TicketDetail*> ordered;
  ordered.reserve(trip.ticket_details.size());
  for (const TicketDetail& row : trip.ticket_details) ordered.push_back(&row);
  // Sorts pointers, leaving the trip's own rows in place. Dates and times are compared as text,
  // which follows the calendar for zero-padded values. A missing departure time compares as empty
  // and comes first within its day.
  std::stable_sort(ordered.begin(), ordered.end(), [](const TicketDetail* a, const TicketDetail* b) {
    if (a->biz_date != b->biz_date) return a->biz_date < b->biz_date;
    return a->departure_time.value_or("") < b->departure_time.value_or("");
  });

  std::vector<std::string_view> words;
  std::vector<const TicketDetail*> legs;
  for (const TicketDetail* row : ordered) {
    std::string_view word;
    if (row->line_type == "train")
      word = "高铁";
    else if (row->line_type == "flight")
      word = "飞机";
    else
      continue;
    legs.push_back(row);
    // Repeats in a row collapse to one word, so the length of the list says how often the means
    // changed. Train, train, flight, train gives 高铁, 飞机, 高铁 and ends in the "先后经" form.
    if (words.empty() || words.back() != word) words.push_back(word);
  }
  if (words.size() == 1) {
    clauses.push_back(fmt::format("{}往返", words[0]));
  } else if (words.size() == 2) {
    clauses.push_back(fmt::format("先{}后{}", words[0], words[1]));
  } else if (words.size() >= 3) {
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) joined += (i ? "、" : "") + std::string(words[i]);
    clauses.push_back("先后经" + joined);
  }

  // Hotels are those of the trip's stays: an invoice or folio of a stay
  // names its hotel again, often in another form (the seller's company name),
  // so the documents count only when the trip has no stay rows.
  std::set<std::string> stay_hotels, document_hotels;
  for (const TicketDetail& row : trip.ticket_details)
    if (is_hotel_role(row.line_type) && row.hotel_name && !row.hotel_name->empty())
      (row.line_type == "hotel" ? stay_hotels : document_hotels).insert(*row.hotel_name);
  const std::set<std::string>& hotels = stay_hotels.empty() ? document_hotels : stay_hotels;
  // The three counts come from different fields and any of them may be zero, so the largest is
  // used.
  const std::int32_t nights = std::max({count_hotel_nights_in_details(trip.ticket_details), trip.hotel_nights,
                                        trip.stay_nights.value_or(0)});

  // Two or more hotels replace both the night-travel clause and the nights clause; the nights are
  // then not mentioned at all.
  if (hotels.size() >= 2) {
    clauses.push_back(fmt::format("途中分别入住{}家酒店", hotels.size()));
  } else {
    if (legs.size() >= 2) {
      // As the legs follow the sorted rows, these are the departure of the earliest leg and the
      // arrival of the latest.
      const auto& departure = legs.front()->departure_time;
      const auto& arrival = legs.back()->arrival_time;
      // The presence tests have to come first, since the night checks dereference both optionals.
      // The differing dates keep a trip within one day from being described as returning the next
      // day.
      if (present_and_marked(departure) && present_and_marked(arrival) && trip.start_date != trip.end_date &&
          is_night_hour(*departure) && is_night_hour(*arrival))
        clauses.emplace_back("夜间去次日傍晚返");
    }
    if (nights == 1)
      clauses.emplace_back("住宿一晚");
    else if (nights >= 2)
      clauses.push_back(fmt::format("住宿{}晚", nights));
  }

  std::string out;
  for (std::size_t i = 0; i < clauses.size(); ++i) out += (i ? "，" : "") + clauses[i];
  return out;
}

bool is_refunded_list_item(const TicketListItem& item) {
  return db::is_refunded_fact_line(item.line_type, item.refund_flag);
}

// Splits the tickets in two groups, sorts each by date and writes them into one table. The row
// limit holds for the counted group only; refunded trains are all listed after it.
std::string render_ticket_detail_table(const std::vector<TicketListItem>& tickets, std::int64_t total_count) {
  if (tickets.empty()) return {};
  // The counted tickets by date, numbered; the refunded trains after them,
  // marked and unnumbered, as they are outside the count and the sum.
  std::vector<const TicketListItem*> ordered, refunded;
  ordered.reserve(tickets.size());
  // The conditional picks the target vector itself, so each ticket lands in exactly one group,
  // still in input order.
  for (const TicketListItem& item : tickets) (is_refunded_list_item(item) ? refunded : ordered).push_back(&item);
  // Dates alone are compared, and the stable sorts below keep tickets of the same day in the order
  // they came.
  auto by_day = [](const TicketListItem* a, const TicketListItem* b) { return a->biz_date < b->biz_date; };
  std::stable_sort(ordered.begin(), ordered.end(), by_day);
  std::stable_sort(refunded.begin(), refunded.end(), by_day);

  std::vector<std::string> lines = {"\n🧾 **票据明细**", "", "| 序号 | 类型 | 日期 | 金额 | 出发地 | 目的地 | 航班/车次/酒店 |",
                                    "|------|------|------|------|--------|--------|----------------|"};
  // Counted and refunded rows share this writer, so their seven cells stay in line with the
  // header. The mark goes inside the last cell; a cell of its own would not fit the header's
  // columns.
  auto row = [&](std::string_view number, const TicketListItem& item, std::string_view mark) {
    lines.push_back(fmt::format("| {} | {} | {} | {} | {} | {} | {}{} |", number, ticket_type_label(item.line_type),
                                item.biz_date, item.amount ? "¥" + format_amount_plain(*item.amount) : std::string("-"),
                                detail_departure_place(item), detail_arrival_place(item), ticket_last_cell(item), mark));
  };
  constexpr std::size_t kShown = 20;
  for (std::size_t i = 0; i < ordered.size() && i < kShown; ++i) row(std::to_string(i + 1), *ordered[i], "");
  for (const TicketListItem* item : refunded) row("-", *item, "（已退票，未计入）");
  // The note works from the caller's total, not from the length of the list: with 57 counted
  // tickets it reports 37 as not shown, and with 20 or fewer it is left out.
  if (total_count > static_cast<std::int64_t>(kShown))
    lines.push_back(fmt::format("\n*... 还有 {} 张票据未显示*", total_count - static_cast<std::int64_t>(kShown)));
  return join_lines(lines);
}

}  // namespace kvr::ai::plan::presentation
