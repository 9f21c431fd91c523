/*
 * Turns the JSON of a query response into the Chinese text a language model is given, and cuts the
 * detail tables off a finished answer. The builders read the response in two ways: through the
 * typed records of the plan code where sums are needed, and member by member where a block should
 * survive odd or absent values. The small readers at the top give null or nullopt for a member of
 * the wrong kind, so a field that cannot be read drops out of the text. The code keeps no state,
 * and an unusable response gives an empty string, not an error.
 */
#include "ai/insight/answer_material.h"

#include "ai/plan/presentation/presentation_helpers.h"
#include "ai/plan/timeline_read.h"
#include "db/refund_flag.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace kvr::ai::insight {

namespace {

// Serves twice in the ticket list: as the limit of the line loop and as the number subtracted for
// the closing "not listed" line, so the two stay in step.
constexpr std::size_t kMaxTicketLines = 40;

// Fixed two decimals, so 12.5 becomes "12.50".
std::string money(double v) { return fmt::format("{:.2f}", v); }

// Puts a line feed between parts but none after the last. An empty part therefore shows as a blank
// line, which the trip overview uses as a separator.
std::string join_lines(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  return out;
}

// The pointer leads into `o` itself, so it is good only while that JSON value lives unchanged.
// Null stands for both a missing key and a value that is not a string.
const std::string* string_member(const nlohmann::ordered_json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A JSON integer within the signed 64-bit range (no fraction, no exponent).
std::optional<std::int64_t> integer_member(const nlohmann::ordered_json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  // is_number_integer() is also true for unsigned values, so these are excluded here and go to the
  // range check below. 9223372036854775808, one above the signed maximum, ends as nullopt instead
  // of turning negative.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return std::nullopt;
}

// Accepts integers as well as fractions, so an amount stored as 120 reads as 120.0.
std::optional<double> number_member(const nlohmann::ordered_json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// "-" counts as a placeholder for no value, just like null and the empty string. The comparison is
// exact; a blank string still counts as meaningful.
bool is_meaningful(const std::string* s) { return s && !s->empty() && *s != "-"; }

// Whether a ticket entry of a trip is left out of the material: refunds,
// hotel invoices and folios, and hotel rows that are invoices.
bool skipped_ticket(const nlohmann::ordered_json& t) {
  // Tested before the line type, so a refunded entry is left out even when it has no type at all.
  if (const auto* refund = string_member(t, "refund_flag"); refund && db::is_refunded_flag(*refund)) return true;
  const auto* type = string_member(t, "line_type");
  if (!type) return false;
  if (*type == "hotel_invoice" || *type == "hotel_folio") return true;
  if (*type != "hotel") return false;
  // A plain "hotel" row is taken for an invoice when it has an invoice number or, failing that,
  // when its name contains 发票. Other hotel rows stay.
  if (is_meaningful(string_member(t, "invoice_number"))) return true;
  const auto* name = string_member(t, "ticket_name");
  return name && name->find("发票") != std::string::npos;
}

// Each field that is present adds its own text and a trailing space, so absent fields leave no
// gap. For n = 2, a train "G12" and an amount of 553, the line is "  2. 火车：G12 金额：553.00元 " plus a
// line feed.
std::string ticket_line(std::size_t n, const nlohmann::ordered_json& t) {
  const auto* type = string_member(t, "line_type");
  // The null test must stay first, as the later branches dereference `type`. A type without a
  // Chinese label is shown as it stands.
  std::string label = !type ? "未知"
                      : *type == "flight" ? "航班"
                      : *type == "train"  ? "火车"
                      : *type == "hotel"  ? "酒店"
                                          : *type;
  std::string line = fmt::format("  {}. {}：", n, label);
  if (const auto* number = string_member(t, "flight_train_number"); is_meaningful(number)) line += *number + " ";
  if (const auto* date = string_member(t, "biz_date")) line += "日期：" + *date + " ";
  if (const auto* dep = string_member(t, "departure_time"); is_meaningful(dep)) line += "出发：" + *dep + " ";
  if (const auto* arr = string_member(t, "arrival_time"); is_meaningful(arr)) line += "到达：" + *arr + " ";
  if (const auto* from = string_member(t, "origin_city")) line += "出发地：" + *from + " ";
  if (const auto* to = string_member(t, "dest_city")) line += "目的地：" + *to + " ";
  if (const auto* hotel = string_member(t, "hotel_name")) line += "酒店：" + *hotel + " ";
  if (auto amount = number_member(t, "amount")) line += "金额：" + money(*amount) + "元 ";
  if (const auto* buyer = string_member(t, "purchaser_name")) {
    // Trimmed before the test, so a buyer made of blanks adds no empty label.
    const auto name = util::text::trim(*buyer);
    if (!name.empty()) line += fmt::format("购买方：{} ", name);
  }
  return line + "\n";
}

// `position` is the number shown in the heading. The block always ends with a line feed, so
// joining blocks with another one leaves a blank line between them.
std::string trip_block(std::size_t position, const nlohmann::ordered_json& trip) {
  std::string b = fmt::format("行程 {}：\n", position);
  if (const auto* v = string_member(trip, "start_date")) b += "- 出发日期：" + *v + "\n";
  if (const auto* v = string_member(trip, "end_date")) b += "- 结束日期：" + *v + "\n";
  if (const auto* v = string_member(trip, "city_name")) b += "- 到访城市：" + *v + "\n";
  // Only the route line depends on the typed item. When the trip does not read as one, that line
  // is missing and the rest of the block is still built from the raw members.
  if (auto item = plan::deserialize_timeline_item(nlohmann::json(trip))) {
    if (auto route = plan::presentation::describe_trip_route(*item); !route.empty())
      b += "- 概览写作素材（请改写为自然语言简述，勿照抄字段名/车次号）：" + route + "\n";
  }
  if (auto n = integer_member(trip, "total_tickets")) b += fmt::format("- 票据数量：{} 张\n", *n);
  if (auto amount = number_member(trip, "total_amount")) b += "- 总金额：" + money(*amount) + " 元\n";
  if (const auto* type = string_member(trip, "transport_type")) {
    // The label is kept because the number line nested below repeats it; without a transport type
    // neither line is written.
    const std::string label = *type == "flight" ? "✈️ 航班" : *type == "train" ? "🚄 火车" : *type;
    b += "- 交通方式：" + label + "\n";
    if (const auto* number = string_member(trip, "transport_number")) b += "  - " + label + " " + *number + "\n";
  }
  if (const auto* v = string_member(trip, "departure_time")) b += "- 出发时间：" + *v + "\n";
  if (const auto* v = string_member(trip, "arrival_time")) b += "- 到达时间：" + *v + "\n";
  if (const auto* v = string_member(trip, "hotel_name")) b += "- 入住酒店：" + *v + "\n";
  if (const auto* v = string_member(trip, "check_out_date")) b += "- 退房日期：" + *v + "\n";
  // Zero or negative nights are left out instead of being printed.
  if (auto nights = integer_member(trip, "stay_nights"); nights && *nights > 0)
    b += fmt::format("- 入住晚数：{} 晚\n", *nights);
  auto tickets = trip.find("ticket_details");
  if (tickets != trip.end() && tickets->is_array() && !tickets->empty()) {
    b += "\n票据明细：\n";
    // Counts the kept tickets, not the array places: with the second of three refunded, the lines
    // are numbered 1 and 2.
    std::size_t n = 0;
    for (const auto& t : *tickets)
      if (t.is_object() && !skipped_ticket(t)) b += ticket_line(++n, t);
  }
  return b;
}

}  // namespace

std::string build_ticket_list_material(const nlohmann::ordered_json& response) {
  if (!response.is_object()) return {};
  auto structured = response.find("structured");
  if (structured == response.end()) return {};
  auto payload = plan::TicketsStructured::deserialize(nlohmann::json(*structured));
  if (!payload) return {};
  std::vector<std::string> lines;
  lines.push_back(fmt::format("票据总数：{} 张", payload->total_count));
  // Sums over all tickets of the payload, including those past the line limit; a ticket without an
  // amount adds nothing.
  double total = 0;
  for (const auto& t : payload->tickets)
    if (t.amount) total += *t.amount;
  lines.push_back("总金额：¥" + money(total));
  if (!payload->type_distribution.empty()) {
    lines.push_back("类型分布：");
    for (const auto& [type, count] : payload->type_distribution) lines.push_back(fmt::format("  - {}：{} 张", type, count));
  }
  for (std::size_t i = 0; i < payload->tickets.size() && i < kMaxTicketLines; ++i) {
    const auto& t = payload->tickets[i];
    // The last branch is a temporary, so the whole expression yields a new string, never a
    // reference into `t`. Binding it to a const reference keeps it alive to the end of the loop
    // body.
    const std::string& provider = t.flight_train_number ? *t.flight_train_number
                                  : t.service_provider  ? *t.service_provider
                                                        : std::string("-");
    std::string line = fmt::format("{}. [{}] {} {} {} → {} ({})", i + 1, t.line_type, t.biz_date,
                                   t.amount ? "¥" + money(*t.amount) : std::string("-"), t.origin_city.value_or("-"),
                                   t.dest_city.value_or("-"), provider);
    if (t.purchaser_name) {
      const auto name = util::text::trim(*t.purchaser_name);
      if (!name.empty()) line += fmt::format(" 购买方：{}", name);
    }
    lines.push_back(std::move(line));
  }
  // With a total_count of 55 the text says 15 more are not listed; with exactly 40 the line is
  // absent. The cast keeps comparison and subtraction signed.
  if (payload->total_count > static_cast<std::int64_t>(kMaxTicketLines))
    lines.push_back(fmt::format("… 另有 {} 张未列出", payload->total_count - static_cast<std::int64_t>(kMaxTicketLines)));
  return join_lines(lines);
}

std::string build_trip_overview_material(const nlohmann::ordered_json& response) {
  if (!response.is_object()) return {};
  auto clusters = response.find("clusters");
  if (clusters == response.end() || !clusters->is_array()) return {};
  std::vector<std::string> parts;
  // Feeds the summary line alone, which is left out when no item comes back. The blocks below walk
  // the raw array, so they do not depend on it.
  const auto trips = plan::collect_readable_timeline_items(nlohmann::json(*clusters));
  if (!trips.empty()) {
    std::int64_t tickets = 0;
    double amount = 0;
    for (const auto& t : trips) {
      tickets += t.total_tickets;
      if (t.total_amount) amount += *t.total_amount;
    }
    parts.push_back(fmt::format("【汇总】行程段数：{} 段；票据张数：{} 张；总金额：{} 元（摘自查询结果，📊 概要信息与引言段须与此一致，禁止留空或伪造）",
                                trips.size(), tickets, money(amount)));
    // Becomes the blank line between the summary and the first block.
    parts.emplace_back();
  }
  std::size_t position = 0;
  for (const auto& trip : *clusters) {
    // Raised before the kind test, so headings follow the place in "clusters": if the second of
    // three entries is not an object, the headings are 1 and 3.
    ++position;
    if (trip.is_object()) parts.push_back(trip_block(position, trip));
  }
  return join_lines(parts);
}

std::string strip_detail_sections_from_content(const nlohmann::ordered_json& response, std::string_view kind) {
  std::string_view first, second;
  if (kind == "tickets") {
    // The leading line feed ties the match to the start of a line, so the same words inside a
    // sentence do not cut the text. The second form is the heading without its emoji.
    first = "\n🧾 **票据明细**";
    second = "\n**票据明细**";
  } else if (kind == "timeline") {
    first = "\n📑 **行程明细**";
    second = "\n**行程明细**";
  } else {
    return {};
  }
  if (!response.is_object()) return {};
  auto content = response.find("content");
  if (content == response.end() || !content->is_string()) return {};
  const std::string_view text = content->get_ref<const std::string&>();
  // npos is the largest size_t, so min picks the earlier heading, or the only one found: 120 and
  // npos give 120. With npos from both, substr keeps the whole text.
  const auto cut = std::min(text.find(first), text.find(second));  // npos when neither occurs
  return std::string(util::text::trim(text.substr(0, cut)));
}

}  // namespace kvr::ai::insight
