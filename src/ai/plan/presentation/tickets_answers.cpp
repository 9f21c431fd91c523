// The three answers of a ticket list: hotel compliance, hotel stay history
// and the plain list with its type distribution.
#include "ai/plan/presentation/presentation_helpers.h"
#include "ai/plan/presentation/template_answer_parts.h"

#include "util/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace kvr::ai::plan::presentation {

namespace {

using util::text::trim;

// Writes the answer for a list of tickets in one of three shapes: a check for hotel invoices or
// folios lacking their counterpart, a hotel stay history, or a general list with counts by type.
// The entry point at the end reads the plan's extra filters first and looks at the tickets
// themselves only when no filter decides. Each renderer derives its totals, builds the body as
// lines with a detail table last, and copies the tickets into the payload. The input list is never
// reordered or changed; sorting works on pointers to it.
std::string money(double v) { return format_amount_plain(v); }

// A missing amount shows as "-", while a recorded zero is still formatted as money.
std::string amount_cell(const TicketListItem& t) { return t.amount ? "¥" + money(*t.amount) : std::string("-"); }

// The trimmed text of the first present field, "-" when none is present or it is blank.
std::string first_present(std::initializer_list<const std::optional<std::string>*> fields) {
  // Presence decides, not content: a blank hotel name ends the search with "-" even if the next
  // field is filled.
  for (const auto* f : fields)
    if (*f) {
      const std::string_view t = trim(**f);
      return t.empty() ? std::string("-") : std::string(t);
    }
  return "-";
}

// Tickets without an amount add nothing, so the sum covers the priced ones.
double amount_sum(const std::vector<TicketListItem>& tickets) {
  double sum = 0;
  for (const TicketListItem& t : tickets)
    if (t.amount) sum += *t.amount;
  return sum;
}

// The pointers refer into the caller's vector and are valid only while it lives unchanged.
std::vector<const TicketListItem*> by_date(const std::vector<TicketListItem>& tickets) {
  std::vector<const TicketListItem*> out;
  out.reserve(tickets.size());
  for (const TicketListItem& t : tickets) out.push_back(&t);
  // Tickets with equal dates keep their incoming order.
  std::stable_sort(out.begin(), out.end(),
                   [](const TicketListItem* a, const TicketListItem* b) { return a->biz_date < b->biz_date; });
  return out;
}

// For counts in the type distribution, which are 32-bit; a larger total would not keep its value.
std::int32_t narrow(std::int64_t v) { return static_cast<std::int32_t>(v); }

bool text_filter(const nlohmann::json& filters, const char* key, std::initializer_list<std::string_view> values) {
  if (!filters.is_object()) return false;
  const auto it = filters.find(key);
  // The type check has to precede `get_ref`, which throws when the value is not a string.
  if (it == filters.end() || !it->is_string()) return false;
  const auto& text = it->get_ref<const std::string&>();
  return std::find(values.begin(), values.end(), text) != values.end();
}

// Accepts the JSON boolean true alone; the string "true" or the number 1 counts as not set.
bool true_filter(const nlohmann::json& filters, const char* key) {
  if (!filters.is_object()) return false;
  const auto it = filters.find(key);
  return it != filters.end() && it->is_boolean() && it->get<bool>();
}

// ---- hotel compliance

enum class Focus { no_invoice, no_folio };

// One renderer serves both directions. With `no_folio` the scanned documents are invoices and the
// missing ones folios; otherwise the roles swap. Subject, missing word, scan counter and payload
// labels must all switch together.
InsightResponse render_hotel_compliance_answer(const AnswerContext& ctx, const TicketListResult& f, Focus focus) {
  const bool no_folio = focus == Focus::no_folio;
  const std::string_view subject = no_folio ? "酒店发票" : "酒店水单";
  const std::string_view missing = no_folio ? "水单" : "发票";
  const std::int64_t m = f.total_count;
  // Without a scan count the missing count stands in, which makes `matched` 0. With 40 scanned and
  // 3 missing, `matched` is 37.
  const std::int64_t c = (no_folio ? f.hotel_invoice_scanned : f.hotel_folio_scanned).value_or(m);
  const std::int64_t matched = c - m;
  // Sums the listed tickets, whereas `m` is the count reported by the executor.
  const double a = amount_sum(f.items);
  const auto ordered = by_date(f.items);

  struct Row {
    std::string name, city, check_in, check_out, amount, invoice;
  };
  std::vector<Row> rows;
  rows.reserve(ordered.size());
  // The rows are prepared once in date order and feed both the numbered list and the table, so
  // their numbering agrees.
  for (const TicketListItem* t : ordered)
    rows.push_back(Row{first_present({&t->hotel_name, &t->service_provider, &t->ticket_name}),
                       first_present({&t->origin_city, &t->dest_city}), t->biz_date, first_present({&t->end_date}),
                       amount_cell(*t), first_present({&t->invoice_number})});

  std::vector<std::string> lines;
  if (m != 0)
    lines.push_back(fmt::format("已扫描 **{}** 张{}，其中 **{}** 张未找到关联{}（合计 ¥{}）。", c, subject, m, missing, money(a)));
  else
    lines.push_back(fmt::format("已扫描 **{}** 张{}，均已关联{}，符合「水单 + 发票」报销要求。", c, subject, missing));
  lines.emplace_back("\n📊 **概要信息**");
  lines.emplace_back();
  lines.push_back(fmt::format("- {}总数：{} 张", subject, c));
  lines.push_back(fmt::format("- 缺少{}：{} 张", missing, m));
  if (m > 0) {
    lines.push_back(fmt::format("- 缺少{}金额合计：¥{}", missing, money(a)));
    lines.push_back(fmt::format("\n### 缺少{}的{}", missing, subject));
    lines.emplace_back();
    // This list runs through every row; the limit of 50 applies to the table further down.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      std::string line =
          fmt::format("{}. **{}** | {} | 入住 {} · 离店 {} | {}", i + 1, r.name, r.city, r.check_in, r.check_out, r.amount);
      // An invoice number is shown when the listed documents are invoices; for folios the column
      // is left out here and in the table.
      if (no_folio) line += fmt::format(" | 发票号 {}", r.invoice);
      lines.push_back(std::move(line));
    }
  }
  lines.emplace_back("\n💡 **洞察**");
  lines.emplace_back();
  if (m != 0)
    lines.push_back(fmt::format("以上 {} 张{}需向酒店索取{}后再提交报销；已关联{}的 {} 张无需重复处理。", m,
                                no_folio ? "发票" : "水单", missing, missing, matched));
  else
    lines.push_back(fmt::format("当前库内酒店住宿{}均已配对{}，可直接用于报销归档。", no_folio ? "发票" : "水单", missing));
  // Depends on the rows at hand, not on `m`, so the table never appears with a header alone.
  if (!rows.empty()) {
    std::vector<std::string> table = {fmt::format("\n🏨 **缺少{}的{}明细**", missing, subject), ""};
    if (no_folio) {
      table.emplace_back("| 序号 | 酒店 | 城市 | 入住 | 离店 | 金额 | 发票号 |");
      table.emplace_back("|------|------|------|------|------|------|--------|");
    } else {
      table.emplace_back("| 序号 | 酒店 | 城市 | 入住 | 离店 | 金额 |");
      table.emplace_back("|------|------|------|------|------|------|");
    }
    for (std::size_t i = 0; i < rows.size() && i < 50; ++i) {
      const Row& r = rows[i];
      if (no_folio)
        table.push_back(fmt::format("| {} | {} | {} | {} | {} | {} | {} |", i + 1, r.name, r.city, r.check_in, r.check_out,
                                    r.amount, r.invoice));
      else
        table.push_back(
            fmt::format("| {} | {} | {} | {} | {} | {} |", i + 1, r.name, r.city, r.check_in, r.check_out, r.amount));
    }
    // The remainder is taken from the total count: for 53 missing documents the note says 3.
    if (m > 50) table.push_back(fmt::format("\n*（另有 {} 张未展示）*", m - 50));
    // The table enters as one entry whose leading line feed sets it apart from the insight.
    lines.push_back(join_lines(table));
  }

  TicketsStructured payload;
  payload.tickets = f.items;
  payload.total_count = m;
  // One key holds the whole count, since the check looks at a single document type.
  payload.type_distribution = {{no_folio ? "hotel_invoice" : "hotel_folio", narrow(m)}};
  // The scan counts are passed on as received, so an absent one is not replaced by the fallback
  // used for `c`.
  payload.hotel_invoice_scanned = f.hotel_invoice_scanned;
  payload.hotel_folio_scanned = f.hotel_folio_scanned;
  payload.compliance_check = no_folio ? "hotel_no_folio" : "hotel_no_invoice";
  std::string summary = no_folio ? fmt::format("酒店水单合规：{}/{} 张发票缺少水单", m, c)
                                 : fmt::format("酒店发票合规：{}/{} 张水单缺少发票", m, c);
  return make_answer(ctx, ResponseKind::tickets, std::move(summary), join_lines(lines), {}, std::move(payload));
}

// ---- hotel stay history

InsightResponse render_hotel_stay_history_answer(const AnswerContext& ctx, const TicketListResult& f) {
  // The stay count comes from the executor's total, while sums, cities and hotels below are
  // gathered from the listed items.
  const std::int64_t n = f.total_count;
  double sum = 0;
  std::int64_t with_amount = 0;
  double smallest = 0, largest = 0;
  std::map<std::string, std::int64_t> cities;
  std::map<std::string, std::int64_t> hotels;
  for (const TicketListItem& t : f.items) {
    if (t.amount) {
      // The first amount seeds both bounds. Starting from the initial 0 would leave the minimum at
      // 0 for positive amounts.
      smallest = with_amount == 0 ? *t.amount : std::min(smallest, *t.amount);
      largest = with_amount == 0 ? *t.amount : std::max(largest, *t.amount);
      sum += *t.amount;
      ++with_amount;
    }
    // Trimming before counting merges "上海 " with "上海"; stays with no city or a blank one are left
    // out of the distribution.
    if (t.origin_city && !trim(*t.origin_city).empty()) ++cities[std::string(trim(*t.origin_city))];
    // Stays without a usable name share one key, so together they can come out as the most
    // frequent hotel.
    const std::string key = first_present({&t.hotel_name, &t.ticket_name});
    ++hotels[key == "-" ? std::string("未知酒店") : key];
  }
  const std::int64_t without_amount = static_cast<std::int64_t>(f.items.size()) - with_amount;
  // The plan's city affects the wording only; no stay is filtered by it here.
  const std::optional<std::string>& city = ctx.plan.scopes.cluster_filter.city;
  const std::string place = city ? fmt::format("在{}的", *city) : std::string();

  std::vector<std::string> lines;
  lines.push_back(fmt::format("共找到 {} 条{}住宿记录，总金额 ¥{}。", n, place, money(sum)));
  lines.emplace_back("\n📊 **概要信息**");
  lines.emplace_back();
  lines.push_back(fmt::format("- 住宿次数：{} 次", n));
  if (without_amount > 0)
    lines.push_back(fmt::format("- 总金额：¥{}（{} 条记录暂无水单金额）", money(sum), without_amount));
  else
    lines.push_back(fmt::format("- 总金额：¥{}", money(sum)));
  if (!cities.empty()) {
    std::vector<std::pair<std::string, std::int64_t>> ranked(cities.begin(), cities.end());
    // The map delivers cities in key order and the stable sort keeps that order among equal
    // counts, so the eight shown are the same on every run.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    lines.emplace_back("- 城市分布：");
    for (std::size_t i = 0; i < ranked.size() && i < 8; ++i)
      lines.push_back(fmt::format("  - {}：{} 次", ranked[i].first, ranked[i].second));
  }
  lines.emplace_back("\n💡 **洞察**");
  lines.emplace_back();
  if (!hotels.empty()) {
    // Ascending key order with >= keeps the greatest key among equal counts.
    auto best = hotels.begin();
    // With counts A 2, B 3 and C 3 the result is C.
    for (auto it = hotels.begin(); it != hotels.end(); ++it)
      if (it->second >= best->second) best = it;
    lines.push_back(fmt::format("- 入住次数最多的酒店：**{}**（{} 次）", best->first, best->second));
  }
  // Keeps the average below from dividing by zero. Its divisor is the number of priced stays: 300,
  // 500 and one stay without an amount average 400.
  if (with_amount == 0)
    lines.emplace_back("- 当前住宿记录均缺少水单金额，无法计算价位区间。");
  else
    lines.push_back(fmt::format("- 单次住宿金额区间：¥{} ～ ¥{}（有金额记录 {} 条，均价 ¥{}）", money(smallest), money(largest),
                                with_amount, money(sum / static_cast<double>(with_amount))));
  if (!f.items.empty()) {
    std::vector<std::string> table = {"\n🏨 **住宿明细**", "", "| 序号 | 入住日期 | 离店日期 | 城市 | 酒店 | 金额 |",
                                      "|------|----------|----------|------|------|------|"};
    const auto ordered = by_date(f.items);
    // The table holds the 20 earliest stays, because the order is ascending by date.
    for (std::size_t i = 0; i < ordered.size() && i < 20; ++i) {
      const TicketListItem& t = *ordered[i];
      table.push_back(fmt::format("| {} | {} | {} | {} | {} | {} |", i + 1, t.biz_date, first_present({&t.end_date}),
                                  first_present({&t.origin_city}), first_present({&t.hotel_name, &t.ticket_name}),
                                  amount_cell(t)));
    }
    // For 23 stays the note reports 3 more.
    if (n > 20) table.push_back(fmt::format("\n*... 还有 {} 条住宿记录未显示*", n - 20));
    lines.push_back(join_lines(table));
  }

  TicketsStructured payload;
  payload.tickets = f.items;
  payload.total_count = n;
  payload.type_distribution = {{"hotel", narrow(n)}};
  return make_answer(ctx, ResponseKind::tickets, fmt::format("住宿列表：共 {} 次入住", n), join_lines(lines), {},
                     std::move(payload));
}

// ---- plain ticket list

std::string_view list_type_label(std::string_view line_type) {
  if (line_type == "train") return "火车票";
  if (line_type == "flight") return "机票";
  if (line_type == "hotel_invoice") return "酒店";
  if (line_type == "dining_invoice") return "餐饮";
  if (line_type == "ride_hailing_invoice") return "网约车";
  // An unknown type is shown under its own name. The result then views the argument, so the
  // argument must outlive it.
  return line_type;
}

InsightResponse render_ticket_list_answer(const AnswerContext& ctx, const TicketListResult& f) {
  // A refunded train is listed, after the sum and outside the count: it is
  // no money spent, as in every total.
  std::int64_t refunded = 0;
  double sum = 0;
  for (const TicketListItem& t : f.items) {
    // The refund test comes before the amount, so a refunded ticket that has an amount still stays
    // out of the sum.
    if (is_refunded_list_item(t))
      ++refunded;
    else if (t.amount)
      sum += *t.amount;
  }
  // With a total count of 12 and 2 refunded items, `n` is 10 and the 2 are mentioned apart. Every
  // count in this answer uses `n`, so subtracting again later would count refunds twice.
  const std::int64_t n = f.total_count - refunded;
  const std::string apart = refunded > 0 ? fmt::format("，另 {} 张已退票（未计入）", refunded) : std::string();
  // Types in order of first appearance; bullets, table rows and the most
  // frequent type all follow that order.
  std::vector<std::pair<std::string, std::int32_t>> types;
  // A linear search over a vector keeps the order of first appearance, which a map would replace
  // with key order.
  for (const TicketListItem& t : f.items) {
    if (is_refunded_list_item(t)) continue;
    auto it = std::find_if(types.begin(), types.end(), [&](const auto& e) { return e.first == t.line_type; });
    if (it == types.end())
      types.emplace_back(t.line_type, 1);
    else
      ++it->second;
  }

  std::vector<std::string> lines;
  lines.push_back(fmt::format("查询期间共找到 {} 张票据，总金额为 ¥{}{}。", n, money(sum), apart));
  lines.emplace_back("\n📊 **概要信息**");
  lines.emplace_back();
  lines.push_back(fmt::format("- 票据总数：{} 张", n));
  lines.push_back(fmt::format("- 票据总金额：¥{}", money(sum)));
  if (refunded > 0) lines.push_back(fmt::format("- 已退票：{} 张（不计入张数与金额）", refunded));
  if (!types.empty()) {
    lines.emplace_back("- 类型分布：");
    for (const auto& [type, count] : types) lines.push_back(fmt::format("  - {}：{} 张", list_type_label(type), count));
  }
  lines.emplace_back("\n💡 **洞察**");
  lines.emplace_back();
  // Guards the division by `n` below; a list of nothing but refunds ends in the no-data sentence.
  if (n > 0) {
    std::string_view top;
    std::int32_t top_count = -1;
    // `>=` lets a later type win a tie: three trains followed by three flights name the flights.
    for (const auto& [type, count] : types)
      if (count >= top_count) {
        top = type;
        top_count = count;
      }
    // `top` stays empty when there is a count but no listed item, and the label lookup is then
    // skipped.
    lines.push_back(fmt::format("平均每张票据金额约 ¥{}。{} 是数量最多的票据类型。建议定期整理票据，关注大额票据的合规性。",
                                money(sum / static_cast<double>(n)), top.empty() ? std::string_view() : list_type_label(top)));
  } else {
    lines.emplace_back("当前查询期间暂无票据数据，建议调整查询时间范围或检查数据同步状态。");
  }
  // Tested on the items instead of `n`, so refunded tickets are still passed to the detail table
  // when nothing else remains.
  if (!f.items.empty()) lines.push_back(render_ticket_detail_table(f.items, n));

  std::vector<std::string> rows;
  // This table carries the raw type keys, matching the payload's distribution, while the bullets
  // in the body use the Chinese labels.
  for (const auto& [type, count] : types) rows.push_back(fmt::format("| {} | {} |", type, count));
  AnswerTable table{"票据类型分布", "| 类型 | 数量 |\n|------|------|\n" + join_lines(rows), {"类型", "数量"}};

  TicketsStructured payload;
  // The copied tickets include refunded ones, so this list can be longer than `total_count`.
  payload.tickets = f.items;
  payload.total_count = n;
  for (const auto& [type, count] : types) payload.type_distribution[type] = count;
  payload.hotel_invoice_scanned = f.hotel_invoice_scanned;
  payload.hotel_folio_scanned = f.hotel_folio_scanned;
  return make_answer(ctx, ResponseKind::tickets, fmt::format("票据列表：共 {} 张票据{}", n, apart), join_lines(lines),
                     {std::move(table)}, std::move(payload));
}

}  // namespace

// The first match wins. Compliance filters come before the history flag, and both come before a
// look at the tickets, so an explicit request is not overruled by what the list happens to
// contain.
InsightResponse render_tickets_answer(AnswerContext ctx, const TicketListResult& f) {
  const nlohmann::json& filters = ctx.plan.scopes.extra_filters;
  if (text_filter(filters, "hotel_compliance", {"missing_folio", "hotel_no_folio"}))
    return render_hotel_compliance_answer(ctx, f, Focus::no_folio);
  if (text_filter(filters, "hotel_compliance", {"missing_invoice", "hotel_no_invoice"}))
    return render_hotel_compliance_answer(ctx, f, Focus::no_invoice);
  if (true_filter(filters, "hotel_no_folio")) return render_hotel_compliance_answer(ctx, f, Focus::no_folio);
  if (true_filter(filters, "hotel_history")) return render_hotel_stay_history_answer(ctx, f);
  // The emptiness test is needed because `all_of` is true for an empty list, which would otherwise
  // turn into a stay history. The type must be exactly "hotel"; one "hotel_invoice" item leads to
  // the plain list.
  const bool all_hotel = !f.items.empty() && std::all_of(f.items.begin(), f.items.end(), [](const TicketListItem& t) {
    return t.line_type == "hotel";
  });
  if (all_hotel) return render_hotel_stay_history_answer(ctx, f);
  return render_ticket_list_answer(ctx, f);
}

}  // namespace kvr::ai::plan::presentation
