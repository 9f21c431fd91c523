// The parsed flight document: what the flight parsers fill from a document's
// text, and what the archive stage saves as a flight_tickets row.
#pragma once

#include <optional>
#include <string>

namespace kvr::pdf_extractor {

// Layout tag of a flight document; the text form of a value is its name.
enum class FlightDocumentLayout { StandardEInvoice = 0, Cits = 1, Unknown = 2 };

// 24 optional texts, in the order the record is rendered. Absent and
// present-but-empty are different states; "filled" means present and not
// blank after trimming Unicode white space.
struct ParsedFlightTicket {
  std::optional<std::string> invoice_number;     // 发票号码
  std::optional<std::string> invoice_date;       // 发票日期
  std::optional<std::string> passenger_name;     // 乘客姓名
  std::optional<std::string> origin;             // 出发地
  std::optional<std::string> destination;        // 目的地
  std::optional<std::string> departure_airport;  // 出发机场
  std::optional<std::string> arrival_airport;    // 到达机场
  std::optional<std::string> flight_number;      // 航班号
  std::optional<std::string> airline;            // 航空公司
  std::optional<std::string> departure_date;     // 出发日期
  std::optional<std::string> departure_time;     // 出发时间
  std::optional<std::string> arrival_date;       // 到达日期
  std::optional<std::string> arrival_time;       // 到达时间
  std::optional<std::string> ticket_number;      // 票号
  std::optional<std::string> class_;             // 舱位 (column "class")
  std::optional<std::string> total_amount;       // 总金额
  std::optional<std::string> currency;           // 币种
  std::optional<std::string> booking_code;       // 预订号
  std::optional<std::string> ta_number;          // TA号
  std::optional<std::string> dept_code;          // 部门代码
  std::optional<std::string> cc_code;            // CC代码
  std::optional<std::string> emp_no;             // 员工号
  std::optional<std::string> sales_person;       // 销售人员
  std::optional<std::string> description;        // 描述

  bool operator==(const ParsedFlightTicket&) const = default;
};

}  // namespace kvr::pdf_extractor
