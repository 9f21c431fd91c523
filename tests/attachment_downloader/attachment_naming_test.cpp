#include "attachment_downloader/attachment_naming.h"
#include "attachment_downloader/attachment_saving.h"

#include "lib/test_support.h"
#include "support/mail_archives.h"
#include "util/clock.h"
#include "util/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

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
      {"2263-01-01T00:00:00Z", "9", "00000009"},   // past the clock's span: no date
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
      // A name without a dot has no extension; trailing spaces and dots go
      // before the type is read.
      {EmailType::TrainTicket, "unnamed_attachment", "20240115-火车票-42-0"},
      {EmailType::TrainTicket, "nul", "20240115-火车票-42-0"},
      {EmailType::TrainTicket, "trail.pdf ", "20240115-火车票-42-0.pdf"},
      {EmailType::TrainTicket, "trail.PDF. . ", "20240115-火车票-42-0.pdf"},
      {EmailType::TrainTicket, ".", "20240115-火车票-42-0"},
      {EmailType::TrainTicket, "..", "20240115-火车票-42-0"},
      {EmailType::TrainTicket, "x.p/d\\f\x01", "20240115-火车票-42-0.p_d_f"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(generate_attachment_file_name("Mon, 15 Jan 2024 10:00:00 +0800", c.type, "42", 0, c.incoming), c.name)
        << c.incoming;
  // A hostile mail id cannot leave the folder or hide a control character.
  EXPECT_EQ(generate_attachment_file_name("2024-01-15", EmailType::OtherTicket, "../../x\n", 3, "a.pdf"),
            "20240115-其他票据-.._.._x-3.pdf");
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Outside names and ids of any length or script give a name the file system
// takes (at most 255 bytes), cut on a character boundary, the short
// extension kept; and the file is really written under it.
// A mail that takes a new id keeps its files under the names it will save
// them by from then on; a name of another mail or of no generated form has
// none.
TEST(AttachmentNaming, AFileNameFollowsItsMailToANewId) {
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> renamed;
  };
  const std::string old_id = "2", new_id = "u7v1700000000";
  const auto made = [](std::string_view id, std::uint64_t seq, const char* date = "2024-03-05",
                       const char* incoming = "发票.pdf") {
    return generate_attachment_file_name(date, EmailType::HotelInvoice, id, seq, incoming);
  };
  const Case cases[] = {
      {"an attachment", made(old_id, 0), made(new_id, 0)},
      {"an unpacked entry", made(old_id, 101), made(new_id, 101)},
      {"a link download", made(old_id, 3, "2024-03-05", "x.ofd"), made(new_id, 3, "2024-03-05", "x.ofd")},
      {"a mail without a date", made(old_id, 0, "未知日期"), made(new_id, 0, "未知日期")},
      {"a second file of one run", "20240305-酒店水单-2-0-1.pdf", "20240305-酒店水单-u7v1700000000-0-1.pdf"},
      {"another mail's file", made("12", 0), std::nullopt},
      {"a name without a sequence", "20240305-酒店水单-2.pdf", std::nullopt},
      {"a file of no generated form", "发票-2-0.pdf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mail_file_name_for_new_id(c.name, old_id, new_id), c.renamed) << c.name;
  }
}

TEST(AttachmentNaming, LongAndNonAsciiPartsStillNameAFile) {
  struct Case {
    const char* what;
    std::string date, id, incoming;
    std::string starts;  // expected start of the name
    std::string ends;    // expected end of the name
  };
  const Case cases[] = {
      {"long extension", "2024-03-05", "7", "a." + std::string(300, 'x'), "20240305-火车票-7-0.xxx", "xxx"},
      {"long Chinese id", "2024-03-05", repeat("邮", 120), "票.pdf", "20240305-火车票-邮邮", "邮-0.pdf"},
      {"long id, long extension", "2024-03-05", repeat("邮", 120), "a." + repeat("票", 90), "20240305-火车票-邮",
       ""},
      {"short Chinese id, no date", "未知日期", "邮件五", "a.pdf", "00000邮件五-火车票-邮件五-0", ".pdf"},
      {"Chinese id of 8 characters and more, no date", "未知日期", "邮件编号一二三四五六", "a.pdf",
       "邮件编号一二三四-火车票-邮件编号一二三四五六-0", ".pdf"},
      {"mixed id, no date", "2024-02-30", "ab发票cdefg", "a.pdf", "ab发票cdef-火车票-", ".pdf"},
  };
  std::string t = (std::filesystem::temp_directory_path() / "kvr-names-XXXXXX").native();
  const std::filesystem::path dir = ::mkdtemp(t.data());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = generate_attachment_file_name(c.date, EmailType::TrainTicket, c.id, 0, c.incoming);
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(util::text::is_valid_utf8(name));
    EXPECT_TRUE(name.starts_with(c.starts)) << name;
    EXPECT_TRUE(name.ends_with(c.ends)) << name;

    AttachmentToSave a;
    a.filename = c.incoming;
    a.data = "%PDF-1.4\n";
    a.size = a.data.size();
    a.mail_date = c.date;
    a.email_type = EmailType::TrainTicket;
    const auto r = save_attachment_and_extract({a}, dir, c.id).at(0);
    EXPECT_TRUE(r.success) << r.error_message.value_or("");
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / name, ec)) << ec.message();
  }
  std::filesystem::remove_all(dir);
}

// A name no file may keep (empty, dotted, hidden, the private files' form)
// gives way to one typed by the bytes; any other name is kept as given.
TEST(AttachmentNaming, ANameNoFileMayKeepIsTypedByItsBytes) {
  const std::string pdf = "%PDF-1.7\n";
  const std::string zip = test::make_raw_zip({{"发票.pdf", pdf, 0x0800}});
  const std::string ofd = test::make_raw_zip({{"OFD.xml", "<ofd:OFD/>"}, {"Doc_0/Document.xml", "<ofd:Document/>"}});
  struct Case {
    std::string name;
    std::string bytes;
    const char* saved_as;
  } cases[] = {
      {".", pdf, "attachment.pdf"},
      {"..", pdf, "attachment.pdf"},
      {"", pdf, "attachment.pdf"},
      {".download-AAAAAA", pdf, "attachment.pdf"},
      {".download-123-a1B2c3", zip, "attachment.zip"},
      {".票据.pdf", ofd, "attachment.ofd"},
      {"dir/..", "\xEF\xBB\xBF<?xml version=\"1.0\"?><Invoice/>", "attachment.xml"},
      {".", "GIF89a", "attachment"},
      {"..", "PK\x03\x04", "attachment.zip"},
      {"发票.pdf", zip, "发票.pdf"},
      {"nul", pdf, "nul"},
      {"a.pdf.", pdf, "a.pdf."},
  };
  for (const auto& c : cases) EXPECT_EQ(saving_name(c.name, c.bytes), c.saved_as) << c.name;
}

// A file already written (a download) is typed by the bytes it starts with,
// read only for a name that needs them; a path that is no regular file
// (a FIFO, which must not block the read) shows no type.
TEST(AttachmentNaming, ADownloadedFileIsTypedByItsFirstBytes) {
  test::TempDir dir;
  const auto pdf = dir / "fresh.pdf";
  std::ofstream(pdf, std::ios::binary) << "%PDF-1.4\n" << std::string(4096, 'x');
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(saving_name_of_file(".", pdf), "attachment.pdf");
  EXPECT_EQ(saving_name_of_file(".download-aB3dE9", pdf), "attachment.pdf");
  EXPECT_EQ(saving_name_of_file("发票.zip", pdf), "发票.zip") << "a name to keep is kept";
  EXPECT_EQ(saving_name_of_file("..", dir / "missing"), "attachment");
  EXPECT_EQ(saving_name_of_file("..", fifo), "attachment");
}

}  // namespace
}  // namespace kvr::attachment_downloader
