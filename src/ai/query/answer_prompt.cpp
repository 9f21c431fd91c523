/*
 * Turns one retrieval result into prompt text. build_context_items picks a form by the shape of
 * the rows and hands back labelled items, which build_answer_user_prompt writes out in order
 * between the scene lines and the question; the system prompt is built apart from them, from the
 * intent alone. build_fallback_answer skips the items and prints the raw data. A value that cannot
 * be written as JSON becomes empty text instead of an exception.
 */
#include "ai/query/answer_prompt.h"

#include "ai/query/scene_prompts.h"
#include "ai/rag_engine/context_text.h"
#include "util/json_reader.h"
#include "util/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace kvr::ai::query {

namespace {

using Json = nlohmann::json;

// Both table notes spell the 20 out in their text, so a new limit here has to be written there as
// well.
constexpr std::size_t kTableRows = 20;
constexpr std::size_t kColumnScan = 10;

std::string json_text(const Json& v) {
  try {
    return util::json::compact(v);
  } catch (...) {
    return std::string();
  }
}

// Keeps a bar inside a value from opening a further column: "A|B" becomes "A\|B".
std::string escape_bars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '|') out += "\\|";
    else out += c;
  }
  return out;
}

void append_row(std::string& out, const std::vector<std::string>& cells) {
  out += "| ";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += " | ";
    out += cells[i];
  }
  out += " |\n";
}

// add_trip_units calls find on each element and reads cluster_id unchecked, so it may be given
// only elements that pass here.
bool is_trip_unit(const Json& e) {
  return e.is_object() && e.contains("cluster_id") && (e.contains("start_date") || e.contains("cluster_start_date"));
}

std::string string_cell(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string("-");
}

// A float goes through fmt, which writes the shortest text that reads back as the same double
// (1280.5 stays 1280.5), while an integer is dumped digit for digit. A missing key gives "-".
std::string amount_cell(const Json& row) {
  auto it = row.find("total_amount");
  if (it == row.end()) return "-";
  if (it->is_number_float()) return fmt::format("{}", it->get<double>());
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  if (it->is_string()) return it->get<std::string>();
  return json_text(*it);
}

void add_trip_units(const Json& data, std::vector<ContextItem>& items) {
  std::string table = "| 出差单元名称 | 开始日期 | 结束日期 | 涉及城市 | 总金额(元) | 票据数量 |\n";
  append_row(table, {"---", "---", "---", "---", "---", "---"});
  for (std::size_t i = 0; i < data.size() && i < kTableRows; ++i) {
    const Json& u = data[i];
    auto tickets = u.find("total_tickets");
    append_row(table, {escape_bars(string_cell(u, "cluster_name")), string_cell(u, "start_date"),
                       string_cell(u, "end_date"), escape_bars(string_cell(u, "city_name")), escape_bars(amount_cell(u)),
                       tickets == u.end() ? std::string("-") : json_text(*tickets)});
  }
  if (data.size() > kTableRows) table += fmt::format("\n> 共 {} 条出差单元，仅展示前20条", data.size());
  table += "\n> 回答「某日我在哪」时：仅引用上表日期区间**包含**该日的出差单元；列顺序勿改；勿在正文中重复自造此表。\n";
  items.push_back({"trip_clusters_table", std::move(table)});
  // The table stops at 20 rows, but every unit gets its JSON item here: 25 units give a table of
  // 20 rows with the note, then 25 items.
  for (std::size_t i = 0; i < data.size(); ++i) {
    const Json& u = data[i];
    auto id = u.find("cluster_id");
    items.push_back({id->is_string() ? id->get<std::string>() : fmt::format("cluster-{}", i), json_text(u)});
  }
}

// The first key present decides, even when its value is no string: a row at index 3 with a null
// ticket_record_id and a text cluster_id is labelled item-3.
std::string row_label(const Json& e, std::size_t i) {
  if (e.is_object()) {
    for (const char* key : {"ticket_record_id", "cluster_id"}) {
      auto it = e.find(key);
      if (it == e.end()) continue;
      return it->is_string() ? it->get<std::string>() : fmt::format("item-{}", i);
    }
  }
  return fmt::format("item-{}", i);
}

std::string detail_table(const Json& details) {
  static const std::set<std::string, std::less<>> kDropped = {"deleted_at",          "created_at", "updated_at",
                                                              "invoice_code_number", "items_json", "ocr_content",
                                                              "ticket_embeddings"};
  std::vector<std::string> columns;
  // Columns come from the first 10 elements in order of first appearance: keys b, c in the first
  // row and a, b in the second give b, c, a. A key that first turns up in the eleventh element
  // gets no column.
  for (std::size_t i = 0; i < details.size() && i < kColumnScan; ++i) {
    if (!details[i].is_object()) continue;
    for (auto it = details[i].begin(); it != details[i].end(); ++it)  // ascending byte order
      if (std::find(columns.begin(), columns.end(), it.key()) == columns.end()) columns.push_back(it.key());
  }
  std::erase_if(columns, [](const std::string& c) { return kDropped.contains(c); });
  if (columns.empty()) return std::string();
  std::string out;
  std::vector<std::string> header, separator;
  for (const auto& c : columns) {
    header.push_back(rag_engine::column_label(c));
    separator.emplace_back("---");
  }
  append_row(out, header);
  append_row(out, separator);
  for (std::size_t i = 0; i < details.size() && i < kTableRows; ++i) {
    const Json& row = details[i];
    if (!row.is_object()) continue;
    std::vector<std::string> cells;
    for (const auto& c : columns) {
      auto it = row.find(c);
      std::string cell;
      if (it == row.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
        cell = "-";
      else if (it->is_string())
        cell = it->get<std::string>();
      else
        cell = json_text(*it);
      cell = escape_bars(cell);
      // A Markdown row ends at a line break, so one inside a value would cut the row in two.
      for (char& ch : cell)
        if (ch == '\n') ch = ' ';
      cells.push_back(std::move(cell));
    }
    append_row(out, cells);
  }
  if (details.size() > kTableRows) out += fmt::format("\n> 共 {} 条记录，仅展示前20条", details.size());
  return out;
}

}  // namespace

std::vector<ContextItem> build_context_items(const AnswerData& result) {
  std::vector<ContextItem> items;
  const Json& data = result.data;
  // all_of is true for an empty array, so the empty test is what keeps a table without rows from
  // being made. One element that fails is_trip_unit sends the whole array down the plain row path.
  if (data.is_array() && !data.empty() && std::all_of(data.begin(), data.end(), is_trip_unit)) {
    add_trip_units(data, items);
  } else if (data.is_array()) {
    for (std::size_t i = 0; i < data.size(); ++i) items.push_back({row_label(data[i], i), json_text(data[i])});
  } else if (data.is_object()) {
    items.push_back({"summary", json_text(data)});
  }
  if (result.details && result.details->is_array() && !result.details->empty())
    items.push_back({"detail_summary", detail_table(*result.details)});
  return items;
}

int scene_prompt_type(SceneTag scene) {
  // The default also takes a scene added to SceneTag later, so a new one gets type 4 until it is
  // listed here.
  switch (scene) {
    case SceneTag::C1: return 0;
    case SceneTag::B1:
    case SceneTag::B2:
    case SceneTag::C2:
    case SceneTag::D1:
    case SceneTag::D2: return 1;
    case SceneTag::B3:
    case SceneTag::C3: return 2;
    case SceneTag::B4:
    case SceneTag::C4:
    case SceneTag::D3: return 3;
    default: return 4;
  }
}

std::string build_scene_system_prompt(const IntentResult& intent) {
  std::string out = scene_prompt_text(scene_prompt_type(intent.scene));
  out += "\n\n当前查询场景：";
  out += scene_code(intent.scene);
  out += "（";
  out += intent.scene_name;
  out += "）\n请根据以下结构化数据回答用户问题。";
  return out;
}

std::string build_answer_user_prompt(std::string_view question, const std::vector<ContextItem>& items,
                                     const IntentResult& intent, std::string_view home_city_line) {
  std::string out;
  // Appended as it stands, with nothing after it, so the line has to bring its own line break;
  // text of blanks alone is left out.
  if (!util::text::trim(home_city_line).empty()) out += home_city_line;
  out += "查询场景：";
  out += scene_code(intent.scene);
  out += "（";
  out += intent.scene_name;
  out += "）\n\n";
  if (intent.slots.time) out += "解析时间：" + *intent.slots.time + "\n";
  if (intent.slots.ticket_type) out += "票据类型：" + *intent.slots.ticket_type + "\n";
  if (intent.slots.city) out += "城市：" + *intent.slots.city + "\n";
  out += "\n以下是检索到的结构化数据：\n\n";
  for (const auto& item : items) {
    out += "[";
    out += item.label;
    out += "] ";
    out += item.content;
    out += "\n\n";
  }
  out += "用户问题：";
  out += question;
  out += "\n\n回答要求：\n"
         "1. 直接回答用户的问题\n"
         "2. 如果涉及统计计算，请展示计算结果\n"
         "3. **必须包含明细摘要**：使用Markdown表格展示明细数据，让用户可以验证\n"
         "4. 表格中必须包含日期、金额、地点等关键信息\n"
         "5. 使用中文回答\n"
         "6. 格式清晰，使用表格展示明细\n";
  return out;
}

std::string build_fallback_answer(const AnswerData& result) {
  std::string out = "⚠️ 由于服务暂时不可用，以下是基于票据数据的检索结果：\n\n";
  out += fmt::format("检索类型：{}\n记录数量：{}\n\n", result.kind, result.record_count);
  out += "数据预览：\n```json\n";
  try {
    // If writing throws, nothing has been appended yet, so the code block stays empty and the
    // closing text still follows.
    out += util::json::pretty(result.data);
  } catch (...) {
  }
  out += "\n```\n";
  out += "\n💡 提示：当前AI服务暂时不可用，以上为票据数据的直接展示。请稍后再试以获取AI分析结果。";
  return out;
}

}  // namespace kvr::ai::query
