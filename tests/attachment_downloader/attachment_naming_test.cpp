#include "attachment_downloader/attachment_naming.h"

#include "util/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kvr::attachment_downloader {
namespace {

using email::EmailType;

TEST(AttachmentNaming, DatePartFromEveryDateForm) {
  util::Clock::set(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1) + std::chrono::hours(12));
  struct Case {
    const char* date;
    const char* id;
    const char* part;
  } cases[] = {
      {"Mon, 15 Jan 2024 23:30:00 -0500", "1", "20240115"},  // the sender's own day
      {"2024-01-15 08:00:00", "1", "20240115"},
      {"2024/01/15 08:00:00", "1", "20240115"},
      {"2024-01-15T08:00:00+0800", "1", "20240115"},
      {"2024-01-15", "1", "20240115"},
      {"Mon, 15 Jan 2024 10:00:00 +0800 (CST)", "57", "00000057"},
      {"未知日期", "1234567890", "12345678"},
      {"2024-02-28T10:00:00Z", "9", "20240228"},   // two days back: its UTC date
      {"2024-03-01T11:30:00Z", "9", "00000009"},   // within the hour: a placeholder
      {"2024-03-02T11:30:00Z", "9", "00000009"},   // in the future
      {"", "", "00000000"},
      {"2024-02-30", "a/b", "00000a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_date_part(c.date, c.id), c.part) << c.date;
  util::Clock::set(std::nullopt);
}

TEST(AttachmentNaming, LabelsAndExtensions) {
  struct Case {
    EmailType type;
    const char* incoming;
    const char* name;
  } cases[] = {
      {EmailType::HotelInvoice, "发票.PDF", "20240115-酒店发票-42-0.pdf"},
      {EmailType::HotelInvoice, "Hotel_Folio_0115.pdf", "20240115-酒店水单-42-0.pdf"},
      {EmailType::HotelInvoice, "Receipt.pdf", "20240115-酒店水单-42-0.pdf"},
      {EmailType::RideHailing, "出行行程报销单.pdf", "20240115-网约车行程单-42-0.pdf"},
      {EmailType::RideHailing, "电子发票.pdf", "20240115-网约车发票-42-0.pdf"},
      {EmailType::RideHailing, "行程单与发票.zip", "20240115-网约车发票-42-0.zip"},
      {EmailType::RideHailing, "trips.pdf", "20240115-网约车行程单-42-0.pdf"},
      {EmailType::RideHailing, "账单.pdf", "20240115-网约车-42-0.pdf"},
      {EmailType::NonTicket, "x.pdf", "20240115-非票据邮件-42-0.pdf"},
      {EmailType::TrainTicket, "report.tar.GZ", "20240115-火车票-42-0.gz"},
      {EmailType::TrainTicket, "a.", "20240115-火车票-42-0"},
      {EmailType::TrainTicket, "unnamed_attachment", "20240115-火车票-42-0.unnamed_attachment"},
      {EmailType::TrainTicket, "x.p/d\\f\x01", "20240115-火车票-42-0.p_d_f"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(generate_attachment_file_name("Mon, 15 Jan 2024 10:00:00 +0800", c.type, "42", 0, c.incoming), c.name)
        << c.incoming;
  // A hostile mail id cannot leave the folder or hide a control character.
  EXPECT_EQ(generate_attachment_file_name("2024-01-15", EmailType::OtherTicket, "../../x\n", 3, "a.pdf"),
            "20240115-其他票据-.._.._x-3.pdf");
}

}  // namespace
}  // namespace kvr::attachment_downloader
