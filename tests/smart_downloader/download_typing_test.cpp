// A download typed as an attachment of its offered name would be, then by
// its real PDF's text (an invoice by its own number and 价税合计 before
// folio and itinerary words, those before a quoted 开票日期), then by its
// mail's kind; only a folio changes its name's label.
#include "smart_downloader/download_typing.h"

#include "lib/test_support.h"
#include "support/pdf_content_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kvr::smart_downloader {
namespace {

namespace fs = std::filesystem;
using email::EmailType;
using ticket_classifier::TicketFileKind;

const std::vector<std::string> kFolio = {"杭州湖滨测试酒店 宾客账单", "水单号: 88015555", "入住日期: 2026-10-31",
                                         "离店日期: 2026-11-02", "发票号码: 26332000000077101", "合计: 1280.00"};
const std::vector<std::string> kFolioDated = {"杭州湖滨测试酒店", "水单号: 88015555", "入住日期: 2026-10-31",
                                              "离店日期: 2026-11-02", "发票号码：26332000000077101",
                                              "开票日期：2026年11月02日", "合计: 1280.00"};
const std::vector<std::string> kInvoiceWithStay = {
    "电子发票（普通发票）", "发票号码: 26332000000077101", "开票日期: 2026年11月02日",
    "备注: 水单号 88015555 入住 2026-10-31 离店 2026-11-02", "价税合计（大写） 壹仟贰佰捌拾圆整 （小写）¥1280.00"};
const std::vector<std::string> kItinerary = {"滴滴出行-行程单", "关联发票号码：26312000000033301",
                                             "上车时间 2026-11-01 08:00 下车 虹桥站", "合计 50.00元"};

TEST(DownloadTyping, TheOfferedNameThenTheTextThenTheMail) {
  test::TempDir dir;
  auto pdf = [&](const std::string& name, const std::vector<std::string>& lines) {
    const fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << test_support::make_text_pdf(lines);
    return p;
  };
  const fs::path folio = pdf("f.pdf", kFolio);
  const fs::path folio_dated = pdf("fd.pdf", kFolioDated);
  const fs::path invoice = pdf("i.pdf", kInvoiceWithStay);
  const fs::path itinerary = pdf("t.pdf", kItinerary);
  const fs::path scan = dir.path() / "scan.pdf";
  std::ofstream(scan, std::ios::binary) << "%PDF-1.4\n%scan\n%%EOF\n";
  struct Case {
    const char* name;
    std::string offered;
    fs::path file;
    EmailType mail;
    std::optional<TicketFileKind> kind;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"a folio's name", "Guest_Folio_88015555.pdf", invoice, EmailType::HotelInvoice, ticket_classifier::kHotelFolioKind,
       "酒店水单"},
      {"a hotel mail's folio word", "账单明细.pdf", scan, EmailType::HotelInvoice, ticket_classifier::kHotelFolioKind,
       "酒店水单"},
      {"a name that tells nothing, a folio's text", "download.pdf", folio, EmailType::HotelInvoice,
       ticket_classifier::kHotelFolioKind, "酒店水单"},
      {"a folio printing its invoice's number and date", "view.pdf", folio_dated, EmailType::HotelInvoice,
       ticket_classifier::kHotelFolioKind, "酒店水单"},
      {"no offered name, a folio's text", "", folio, EmailType::HotelInvoice, ticket_classifier::kHotelFolioKind,
       "酒店水单"},
      {"an invoice's marks before its remarks' folio words", "download.pdf", invoice, EmailType::HotelInvoice,
       std::nullopt, "酒店发票"},
      {"an invoice of a folio mail", "download.pdf", invoice, EmailType::HotelFolio, ticket_classifier::kHotelInvoiceKind,
       "酒店水单"},
      {"an itinerary's text in a ride mail", "download.pdf", itinerary, EmailType::RideHailing,
       ticket_classifier::kRideHailingItineraryKind, "网约车"},
      {"a ride mail's invoice name", "电子发票.pdf", itinerary, EmailType::RideHailing,
       ticket_classifier::kRideHailingInvoiceKind, "网约车"},
      {"no text: the mail's kind", "download.pdf", scan, EmailType::HotelInvoice, std::nullopt, "酒店发票"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kind = download_ticket_kind(c.offered, c.file, c.mail);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(download_name_label(kind, c.mail), c.label);
  }
}

}  // namespace
}  // namespace kvr::smart_downloader
