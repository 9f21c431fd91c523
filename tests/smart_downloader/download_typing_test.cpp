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

// Prints an invoice number among the stay's lines, but no 价税合计, so the number alone must not make
// it an invoice.
const std::vector<std::string> kFolio = {"杭州湖滨测试酒店 宾客账单", "水单号: 88015555", "入住日期: 2026-10-31",
                                         "离店日期: 2026-11-02", "发票号码: 26332000000077101", "合计: 1280.00"};
// The harder folio: it adds 开票日期 and writes both invoice lines with full-width colons. Only the
// missing 价税合计 sets it apart from an invoice that mentions a stay.
const std::vector<std::string> kFolioDated = {"杭州湖滨测试酒店", "水单号: 88015555", "入住日期: 2026-10-31",
                                              "离店日期: 2026-11-02", "发票号码：26332000000077101",
                                              "开票日期：2026年11月02日", "合计: 1280.00"};
// The reverse trap: the remarks line carries 水单号, 入住 and 离店, yet the invoice's own number and 价税合计
// have to outrank them.
const std::vector<std::string> kInvoiceWithStay = {
    "电子发票（普通发票）", "发票号码: 26332000000077101", "开票日期: 2026年11月02日",
    "备注: 水单号 88015555 入住 2026-10-31 离店 2026-11-02", "价税合计（大写） 壹仟贰佰捌拾圆整 （小写）¥1280.00"};
// The invoice number here is a quoted one, marked 关联, so it must not count as the document's own.
const std::vector<std::string> kItinerary = {"滴滴出行-行程单", "关联发票号码：26312000000033301",
                                             "上车时间 2026-11-01 08:00 下车 虹桥站", "合计 50.00元"};

// Shares 上车 and 下车 with the ride itinerary above and has no 价税合计, so a check on those words alone
// would mistake it for an itinerary.
const std::vector<std::string> kTaxiInvoice = {"上海市出租汽车统一发票", "发票代码: 131002400111", "发票号码: 08726451",
                                               "开票日期: 2026年11月05日", "上车 08:12 下车 08:41", "金额: ¥45.00"};
// Lists 房费 and both stay dates as a folio does, and its total reads 合计金额 instead of 价税合计.
const std::vector<std::string> kMachinePrinted = {"浙江省通用机打发票", "发票代码: 133002400222", "发票号码: 01452678",
                                                  "开票日期: 2026-04-12", "项目 房费 入住 2026-04-10 离店 2026-04-12",
                                                  "合计金额（小写）: ¥600.00"};
// Its title ends in 行程单 just like the ride itinerary's, so that word by itself must not decide the
// kind.
const std::vector<std::string> kOlderAir = {"航空运输电子客票行程单", "旅客姓名: 王五", "填开日期: 2026-11-01",
                                            "自 上海虹桥 至 北京首都 MU5101", "合计: CNY 1,410.00",
                                            "电子客票号码: 7812345678901"};

// A real PDF of the lines in the folder.
fs::path write_pdf(const fs::path& dir, const std::string& name, const std::vector<std::string>& lines) {
  const fs::path p = dir / name;
  // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
  // before the path is returned and read.
  std::ofstream(p, std::ios::binary) << test_support::make_text_pdf(lines);
  return p;
}

TEST(DownloadTyping, TheOfferedNameThenTheTextThenTheMail) {
  test::TempDir dir;
  auto pdf = [&](const std::string& name, const std::vector<std::string>& lines) { return write_pdf(dir.path(), name, lines); };
  const fs::path folio = pdf("f.pdf", kFolio);
  const fs::path folio_dated = pdf("fd.pdf", kFolioDated);
  const fs::path invoice = pdf("i.pdf", kInvoiceWithStay);
  const fs::path itinerary = pdf("t.pdf", kItinerary);
  const fs::path scan = dir.path() / "scan.pdf";
  // Starts with the PDF signature but holds no page, so there is no text to judge by and the
  // decision falls to the mail.
  std::ofstream(scan, std::ios::binary) << "%PDF-1.4\n%scan\n%%EOF\n";
  struct Case {
    const char* name;
    std::string offered;
    fs::path file;
    EmailType mail;
    // No value means that neither the name nor the text overrules the mail's own kind; an invoice
    // in an invoice mail gives none, while the same file in a folio mail gives the hotel invoice
    // kind.
    std::optional<TicketFileKind> kind;
    // The label can differ from the kind: the invoice found in a folio mail is typed as an invoice
    // but still labelled 酒店水单 after its mail.
    const char* label;
  };
  // The rows set the sources against each other. Guest_Folio_88015555.pdf is paired with the
  // invoice's bytes and still gives a folio, so the name beats the text. With download.pdf,
  // view.pdf or an empty name the text decides, and with the scan as well only the mail is left.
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
      {"a taxi invoice printing 上车/下车", "view.pdf", pdf("taxi.pdf", kTaxiInvoice), EmailType::RideHailing,
       std::nullopt, "网约车"},
      {"a machine-printed hotel invoice listing 房费 and the stay", "view.pdf", pdf("mp.pdf", kMachinePrinted),
       EmailType::HotelInvoice, std::nullopt, "酒店发票"},
      {"an older air itinerary in a ride mail", "view.pdf", pdf("air.pdf", kOlderAir), EmailType::RideHailing,
       std::nullopt, "网约车"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kind = download_ticket_kind(c.offered, c.file, c.mail);
    EXPECT_EQ(kind, c.kind);
    // The label is asked for with the kind just computed, not the expected one, so one wrong kind
    // can fail both checks of a row.
    EXPECT_EQ(download_name_label(kind, c.mail), c.label);
  }
}

// An attachment keeps the kind its name tells; where its name tells
// nothing, its own text tells it over its mail's subject.
TEST(DownloadTyping, AnAttachmentByItsTextWhereItsNameTellsNothing) {
  test::TempDir dir;
  const fs::path invoice = write_pdf(dir.path(), "i.pdf", kInvoiceWithStay);
  const fs::path folio = write_pdf(dir.path(), "f.pdf", kFolioDated);
  const fs::path itinerary = write_pdf(dir.path(), "t.pdf", kItinerary);
  const fs::path scan = dir.path() / "scan.pdf";
  // Unlike the bare stub in the test above, this scan is built with a line of its own, one that
  // speaks of no ticket, so the mail's kind must still stand.
  std::ofstream(scan, std::ios::binary) << test_support::make_scan_pdf("scan", {"扫描全能王 创建"});
  struct Case {
    const char* name;
    std::string attachment;
    fs::path file;
    EmailType mail;
    // Unlike a download, an attachment whose name already tells its kind gives no value here:
    // 电子发票.pdf in a ride mail returns the ride invoice kind as a download but nothing as an
    // attachment.
    std::optional<TicketFileKind> kind;
  };
  // The first and third rows share name and file and differ only in the mail, which shows that a
  // kind is returned only where the text disagrees with it. The two folio rows share their file
  // and differ in name and mail: the telling name returns nothing, view.pdf returns the folio
  // kind.
  const std::vector<Case> cases = {
      {"an invoice in a mail read as a folio's", "dzfp_26332000000087000041.pdf", invoice, EmailType::HotelFolio,
       ticket_classifier::kHotelInvoiceKind},
      {"the folio beside it, by its name", "Guest_Folio_88031111.pdf", folio, EmailType::HotelFolio, std::nullopt},
      {"an invoice in an invoice mail: the mail's kind", "dzfp_26332000000087000041.pdf", invoice,
       EmailType::HotelInvoice, std::nullopt},
      {"a folio under a name that tells nothing", "view.pdf", folio, EmailType::HotelInvoice,
       ticket_classifier::kHotelFolioKind},
      {"a ride mail's invoice name before an itinerary's text", "电子发票.pdf", itinerary, EmailType::RideHailing,
       std::nullopt},
      {"a scan: the mail's kind", "scan.pdf", scan, EmailType::HotelFolio, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attachment_ticket_kind(c.attachment, c.file, c.mail), c.kind);
  }
}

}  // namespace
}  // namespace kvr::smart_downloader
