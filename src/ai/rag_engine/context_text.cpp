/*
 * Builds the user message that lists ticket texts ahead of the question, and translates column
 * names into Chinese headings through a fixed table.
 */
#include "ai/rag_engine/context_text.h"

#include "ai/embedding/vector_store.h"

#include <array>

namespace kvr::ai::rag_engine {

std::string build_vector_context(std::string_view question, const std::vector<ContextPair>& pairs) {
  std::string out = "以下是相关票据信息：\n\n";
  for (const auto& [id, text] : pairs) {
    out += "[ticket:";
    out += id;
    out += "] ";
    // The limit counts bytes, not characters. A text of exactly 500 bytes goes in whole; a longer
    // one made of three-byte Chinese characters keeps 166 of them, 498 bytes, before the dots.
    if (text.size() <= kContextChunkBytes) {
      out += text;
    } else {
      out += embedding::utf8_prefix(text, kContextChunkBytes);
      out += "...";
    }
    out += "\n\n";
  }
  out += "用户问题：";
  out += question;
  out += "\n\n请根据以上票据信息回答问题。";
  return out;
}

std::string column_label(std::string_view column) {
  // The size is written out, so a new entry needs it raised. Labels are not unique: origin and
  // departure both give 出发地, so a heading cannot be turned back into its column.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 35> kLabels{{
      {"ticket_record_id", "票据ID"},
      {"ticket_name", "票据名称"},
      {"ticket_type", "票据类型"},
      {"invoice_type", "发票类型"},
      {"invoice_code", "发票代码"},
      {"invoice_number", "发票号码"},
      {"invoice_date", "开票日期"},
      {"seller_name", "销售方"},
      {"purchaser_name", "购买方"},
      {"total_amount", "总金额"},
      {"subtotal_amount", "不含税金额"},
      {"tax_amount", "税额"},
      {"passenger_name", "乘客姓名"},
      {"origin", "出发地"},
      {"destination", "目的地"},
      {"departure_station", "出发站"},
      {"arrival_station", "到达站"},
      {"flight_number", "航班号"},
      {"airline", "航空公司"},
      {"train_number", "车次"},
      {"departure_date", "出发日期"},
      {"departure_time", "出发时间"},
      {"arrival_date", "到达日期"},
      {"arrival_time", "到达时间"},
      {"hotel_name", "酒店名称"},
      {"check_in_date", "入住日期"},
      {"check_out_date", "离店日期"},
      {"city_name", "城市"},
      {"nights", "晚数"},
      {"platform", "平台"},
      {"departure", "出发地"},
      {"total_amount_cn", "金额大写"},
      {"remarks", "备注"},
      {"refund_flag", "退票标识"},
      {"refunded", "已退票（不计入金额与张数）"},
  }};
  for (const auto& [name, label] : kLabels)
    if (name == column) return std::string(label);
  // A column without an entry keeps its own name, so it still gets a heading in the table.
  return std::string(column);
}

}  // namespace kvr::ai::rag_engine
