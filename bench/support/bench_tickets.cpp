/*
 * Builds ticket lists whose content depends only on the index and the two arguments, so repeated
 * runs work on equal data. The raw text is made once and copied into each ticket.
 */
#include "support/bench_tickets.h"

#include <fmt/format.h>

#include <string>

namespace kvr::bench {

std::vector<lib::Ticket> bench_tickets(std::size_t n, std::size_t raw_chars) {
  static constexpr std::string_view kRawText = "北京增值税电子普通发票开票日期金额合计价税税额备注";  // 24 characters
  std::string raw;
  // Each of these characters takes 3 bytes in UTF-8, so cutting at multiples of 3 never splits
  // one; i = 25 gives offset 3, the second character again.
  for (std::size_t i = 0; i < raw_chars; ++i) raw += kRawText.substr((i % 24) * 3, 3);
  std::vector<lib::Ticket> list(n);
  for (std::size_t i = 0; i < list.size(); ++i) {
    lib::Ticket& t = list[i];
    t.id = fmt::format("ticket-{:06}", i);
    // Indexes 0, 3, 6 and so on are hotels, the other two thirds trains.
    t.ticket_type = i % 3 ? "train" : "hotel";
    t.ticket_number = fmt::format("E{:010}", i * 7919);
    // Runs from 0.5 to 4999.5, then repeats from index 5000.
    t.amount = static_cast<double>(i % 5000) + 0.5;
    t.date = "2024-05-01";
    t.departure = "北京南";
    t.arrival = "上海虹桥";
    t.passenger_name = "张三";
    t.email_id = fmt::format("mail-{}", i);
    t.email_subject = "您的电子客票已出票";
    t.email_sender = "12306@rails.com.cn";
    t.email_date = "2024-05-01T08:00:00+08:00";
    t.created_at = t.updated_at = "2024-05-01T08:00:00Z";
    t.has_attachment = i % 2 == 0;
    if (t.has_attachment) {
      t.attachment_name = "ticket.pdf";
      t.attachment_size = 123456;
      t.attachment_path = "/home/user/attachments/ticket.pdf";
    }
    if (raw_chars > 0) t.raw_content = raw;
  }
  return list;
}

}  // namespace kvr::bench
