/*
 * Turns a parsed hotel folio or flight ticket back into labelled Chinese text. Both renderers
 * build a list of lines in a fixed order, mostly through one helper that drops absent fields, and
 * join the list at the end. The order of the calls is the order of the lines in the text.
 */
#include "pdf_extractor/record_render.h"

#include <fmt/format.h>

#include <vector>

namespace kvr::pdf_extractor {
namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// A field that is present but empty still gives a line, holding just its label.
void add(std::vector<std::string>& lines, std::string_view label, const std::optional<std::string>& v) {
  if (v) lines.push_back(fmt::format("{}{}", label, *v));
}

}  // namespace

std::string render_hotel_folio_text(const ParsedHotelFolio& f) {
  std::vector<std::string> lines;
  add(lines, "酒店名称: ", f.hotel_name);
  add(lines, "客人姓名: ", f.guest_name);
  add(lines, "房号: ", f.room_number);
  add(lines, "入住日期: ", f.check_in_date);
  add(lines, "离店日期: ", f.check_out_date);
  add(lines, "水单号: ", f.folio_number);
  if (!f.charges.empty()) {
    lines.emplace_back("消费明细:");
    for (std::size_t i = 0; i < f.charges.size(); ++i) {
      const ChargeItem& c = f.charges[i];
      // Numbers come from the position in f.charges, not from the lines written: if the second of
      // three charges has no amount, the text shows 1. and 3.
      if (!c.description || c.description->empty() || !c.amount || c.amount->empty()) continue;
      lines.push_back(fmt::format("  {}. {} {} - {}", i + 1, c.date.value_or(""), *c.description, *c.amount));
    }
  }
  add(lines, "总消费: ", f.total_amount);
  add(lines, "币种: ", f.currency);
  return join_lines(lines);
}

std::string render_flight_ticket_text(const ParsedFlightTicket& t) {
  std::vector<std::string> lines;
  add(lines, "发票号码: ", t.invoice_number);
  add(lines, "发票日期: ", t.invoice_date);
  add(lines, "乘客姓名: ", t.passenger_name);
  add(lines, "出发地: ", t.origin);
  add(lines, "出发机场: ", t.departure_airport);
  add(lines, "目的地: ", t.destination);
  add(lines, "到达机场: ", t.arrival_airport);
  if (t.flight_number) {
    // The airline is put in front unless the number already starts with it: airline XX with 5101
    // gives XX5101, and XX5101 stays as it is. With no airline the number is used alone.
    const bool prefixed = !t.airline || t.flight_number->starts_with(*t.airline);
    lines.push_back(fmt::format("航班号: {}", prefixed ? *t.flight_number : *t.airline + *t.flight_number));
  }
  add(lines, "航空公司: ", t.airline);
  add(lines, "出发日期: ", t.departure_date);
  add(lines, "出发时间: ", t.departure_time);
  add(lines, "到达日期: ", t.arrival_date);
  add(lines, "到达时间: ", t.arrival_time);
  add(lines, "票号: ", t.ticket_number);
  add(lines, "舱位: ", t.class_);
  add(lines, "总金额: ", t.total_amount);
  add(lines, "币种: ", t.currency);
  add(lines, "预订号: ", t.booking_code);
  add(lines, "TA号: ", t.ta_number);
  add(lines, "部门代码: ", t.dept_code);
  add(lines, "CC代码: ", t.cc_code);
  add(lines, "员工号: ", t.emp_no);
  add(lines, "销售人员: ", t.sales_person);
  add(lines, "描述: ", t.description);
  return join_lines(lines);
}

}  // namespace kvr::pdf_extractor
