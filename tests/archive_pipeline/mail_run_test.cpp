// Whole archive runs against the loopback Dovecot, the OCR fake, the cloud
// fake and the link fake: every kind of ticket into its table, a second run
// that adds nothing, failing servers, expired and hung links, OCR errors.
#include "archive_run_fixture.h"

#include "attachment_downloader/archive_extract.h"
#include "support/mail_archives.h"
#include "support/mail_link_fake.h"
#include "support/pdf_content_fixture.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>

namespace kvr::test {
namespace {

using namespace std::chrono_literals;

// Eight mails that should give eight tickets: six mails carry seven attached PDFs, one links to an
// invoice, and the meeting notice gives nothing. Tests hardcode these totals, so adding a mail or
// an attachment here means changing the counts in each test that uses the list.
std::vector<TestMail> every_kind_of_ticket(const std::string& link_base) {
  std::vector<TestMail> mails;
  mails.push_back({"酒店电子发票通知", "酒店 <fp@hotel.example>", std::nullopt,
                   {{"酒店发票.pdf", fixture_pdf("invoice_hotel_stsong.pdf")}}});
  mails.push_back({"酒店水单 Hilton folio", "前台 <folio@hilton.example>", std::nullopt,
                   {{"水单.pdf", fixture_pdf("folio_hilton_stsong.pdf")}}});
  mails.push_back({"12306火车票电子发票", "12306 <service@12306.cn>", std::nullopt,
                   {{"火车票.pdf", MailLinkFake::pdf_body("train")}}});
  mails.push_back({"机票出票成功通知 CA1501", "国航 <ticket@airchina.com>", std::nullopt,
                   {{"机票行程单.pdf", fixture_pdf("flight_itinerary_stsong.pdf")}}});
  // One mail with two documents that belong in two different tables. The itinerary's bytes come
  // from the folio_crowne fixture, yet the runs expect a 网约车行程单 and just one row in hotel_folios,
  // the one from the Hilton mail.
  mails.push_back({"滴滴出行电子发票及行程单", "滴滴出行 <invoice@didiglobal.com>", std::nullopt,
                   {{"滴滴电子发票.pdf", MailLinkFake::pdf_body("ride-invoice")},
                    {"滴滴出行行程单.pdf", fixture_pdf("folio_crowne_stsong.pdf")}}});
  mails.push_back({"餐饮发票", "餐厅 <fp@restaurant.example>", std::nullopt,
                   {{"餐饮发票.pdf", MailLinkFake::pdf_body("dining")}}});
  // No HTML body and no attachment: this mail counts towards the total of 8 but must not produce a
  // ticket.
  mails.push_back({"下周会议通知", "同事 <colleague@example.com>", std::nullopt, {}});
  // The only mail whose document has to be downloaded. link_base decides the outcome: the link
  // fake's address gives an eighth ticket, while an address where nothing answers leaves seven.
  mails.push_back({"您的电子发票已开具", "开票平台 <noreply@fapiao.example>",
                   "<p>请下载发票：<a href=\"" + link_base + "/invoice/linked.pdf\">下载PDF</a></p>",
                   {}});
  return mails;
}

TEST_F(ArchiveRunTest, MailRunArchivesEveryKindOnceAndReportsInOrder) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  // Dating the mails one hour back keeps them inside the 最近一周 range that the run announces in its
  // first log line.
  ASSERT_TRUE(fill_mailbox("archive1", every_kind_of_ticket(links.base()), util::Clock::now() - 1h));
  use_servers({archive_account(d, "archive1")});

  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  ASSERT_EQ(answer.size(), 1u);
  const auto& server = answer[0];
  EXPECT_TRUE(server["success"].get<bool>()) << server.dump();
  EXPECT_EQ(server["total_email_count"], 8);
  // How many mails count as ticket mails is left open here. The check is that the two counts add
  // up to all 8, so no mail is lost or counted twice.
  EXPECT_EQ(server["non_ticket_email_count"], 8 - server["ticket_email_count"].get<int>());

  // Every kind reached its typed table; hotel documents formed a stay.
  EXPECT_EQ(live("hotel_invoices"), 1);
  EXPECT_EQ(live("hotel_folios"), 1);
  EXPECT_EQ(live("train_tickets"), 1);
  EXPECT_EQ(live("flight_tickets"), 1);
  EXPECT_EQ(live("ride_hailing_invoices"), 1);
  EXPECT_EQ(live("ride_hailing_itineraries"), 1);
  EXPECT_EQ(live("dining_invoices"), 1);
  EXPECT_GE(live("hotel_stays"), 1);
  EXPECT_EQ(text("SELECT status FROM archive_records"), "completed");
  // The appended query runs only when the check fails, and then lists each failed ticket with its
  // OCR error.
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE ocr_status != 'success'"), 0)
      << text("SELECT group_concat(ticket_name || ':' || ocr_error_message, ' | ') FROM archive_tickets "
              "WHERE ocr_status != 'success'")
             .value_or("");
  const auto tickets = live("archive_tickets");
  EXPECT_EQ(tickets, 8) << "seven attached files and one linked invoice";
  // Eight tickets give seven distinct types, so two of them share one. The expected order is
  // SQLite's byte order of the UTF-8 names, not an alphabetical or pinyin order.
  EXPECT_EQ(text("SELECT group_concat(DISTINCT ticket_type) FROM (SELECT ticket_type FROM archive_tickets ORDER BY 1)"),
            "火车票,网约车发票,网约车行程单,酒店发票,酒店水单,飞机行程单,餐饮发票")
      << "the linked invoice read as a hotel invoice is re-typed";

  // The expected summary is built from the counts in the answer, so the log line and the returned
  // JSON have to agree with each other.
  const std::string summary = fmt::format("邮件归档处理完成！共处理 8 封邮件，票据类 {} 封，成功下载 {} 个附件",
                                          server["ticket_email_count"].get<int>(),
                                          server["downloaded_attachments_count"].get<int>());
  // The number in this line has to match the eight rows found in archive_tickets above. A
  // different count means the line never appears and the wait does not find its end.
  auto logs = scan_logs_until("📥 本次归档新增了 8 张票据，将进行 embedding 同步");
  ASSERT_FALSE(logs.empty());
  if (::testing::Test::HasFailure())
    for (const auto& l : logs) std::cerr << l["message"].get<std::string>() << '\n';
  EXPECT_EQ(logs.front()["message"], "开始归档任务... 时间范围: 最近一周");
  std::vector<std::string> order;
  for (const auto& l : logs) order.push_back(l["message"].get<std::string>());
  // Gives the index of the first log line equal to m, or order.size() when there is none. A
  // missing line on the left of EXPECT_LT therefore fails the check, because no index is greater
  // than the size.
  auto at = [&](const std::string& m) { return std::find(order.begin(), order.end(), m) - order.begin(); };
  const std::string name = "归档邮箱-archive1";
  EXPECT_LT(at("找到 1 个邮件服务器，开始智能分类扫描..."), at("[服务器 1/1] 正在连接 [" + name + "]..."));
  EXPECT_LT(at("[服务器 1/1] ✓ 发现 8 封邮件待处理"), at("[服务器 1/1] 开始提取 8 个PDF文件内容..."));
  EXPECT_LT(at("[服务器 1/1] PDF内容提取完成，共处理 8 个文件"), at("[服务器 1/1] [" + name + "] 归档任务完成"));
  EXPECT_LT(at("[服务器 1/1] [" + name + "] 归档任务完成"), at(summary));
  EXPECT_LT(at(summary), at("📥 本次归档新增了 8 张票据，将进行 embedding 同步"));
  // Within the server, progress never goes back.
  std::uint32_t last = 0;
  for (const auto& l : logs) {
    // Lines that do not carry this server's name, such as those of the run as a whole, are left
    // out, because the rising order is only required within one server.
    if (l["server_name"] != name) continue;
    EXPECT_EQ(l["current_server"], name);
    auto p = l["progress"].get<std::uint32_t>();
    EXPECT_GE(p, last) << l["message"];
    last = p;
  }
  // The run hands its tickets to the post-processing job (which starts in the background).
  EXPECT_NE(log_text().find("[归档任务] auto_sync_embeddings_after_archive 开始执行"), std::string::npos);

  // The same range again archives nothing twice.
  auto again = run(mail_options());
  ASSERT_TRUE(again.is_array()) << again.dump();
  EXPECT_EQ(live("archive_tickets"), tickets);
  EXPECT_EQ(live("archive_emails"), 8);
  // These queries have no deleted_at condition, unlike those in parsed_rows further down. A second
  // run that soft-deleted a row and inserted it anew would give 2 here and fail.
  for (const char* table : {"hotel_invoices", "hotel_folios", "train_tickets", "flight_tickets",
                            "ride_hailing_invoices", "ride_hailing_itineraries", "dining_invoices"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;

  // With skipArchived every mail of this server is left out.
  const std::size_t mark = app_->events().size();
  auto skipped = run(mail_options(true));
  ASSERT_TRUE(skipped.is_array()) << skipped.dump();
  // Skipped mails are reported as non-ticket mails, so the two counts still add up to 8, as in the
  // first run.
  EXPECT_EQ(skipped[0]["ticket_email_count"], 0);
  EXPECT_EQ(skipped[0]["non_ticket_email_count"], 8);
  auto third = scan_logs_until("📭 本次归档无新增票据，跳过 embedding 同步", mark);
  bool announced = false;
  for (const auto& l : third) announced = announced || l["message"] == "找到 8 封已归档邮件将跳过";
  EXPECT_TRUE(announced);
}

TEST_F(ArchiveRunTest, FailingServersExpiredAndHungLinksAndOcrErrorsEndWithTheirTexts) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  // One mail holds both bad links, so the failure of the first must not keep the second from being
  // tried. The train mail then shows that the run goes on after both.
  CloudFake hang;
  CloudFake::Reply stall = CloudFake::pdf(MailLinkFake::pdf_body("late"));
  // The stalled reply has a valid PDF behind it, so only the missing answer can make this download
  // fail. It has to end in the one-second timeout text checked below.
  stall.stall = CloudFake::Stall::BeforeHead;
  hang.set_reply("/hang.pdf", stall);
  std::vector<TestMail> mails;
  mails.push_back({"您的电子发票已开具", "开票平台 <noreply@fapiao.example>",
                   "<p><a href=\"" + links.base() + "/empty?name=invoice.pdf\">过期发票</a> <a href=\"" + hang.base_url() +
                       "/hang.pdf\">下载发票</a></p>",
                   {}});
  mails.push_back({"12306火车票电子发票", "12306 <service@12306.cn>", std::nullopt,
                   {{"火车票.pdf", MailLinkFake::pdf_body("train")}}});
  ASSERT_TRUE(fill_mailbox("archive2", mails, util::Clock::now() - 1h));
  // The HTTP status is 200 and the error sits only in the JSON body, so the client has to read the
  // body to notice the failure.
  ocr_.set_reply("train_ticket", {200, R"({"error_code":17,"error_msg":"Open api daily request limit reached"})"});
  // The bad server is a copy of the good account with its own id, name and a wrong password. It
  // comes first in the list, so the good one is reached only if the run carries on after a failed
  // login.
  auto bad = archive_account(d, "archive2");
  bad.id = "srv-bad";
  bad.name = "坏邮箱";
  bad.password = "wrong";
  use_servers({bad, archive_account(d, "archive2")});

  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_FALSE(answer[0]["success"].get<bool>());
  EXPECT_EQ(answer[0]["total_email_count"], 0);
  const std::string login_error = answer[0]["error_message"].get<std::string>();
  EXPECT_FALSE(login_error.empty());
  EXPECT_TRUE(answer[1]["success"].get<bool>());
  // One server failed and one succeeded, which makes the record partial. The record's error text
  // is then exactly that of the failed server, with nothing added for the link or OCR errors.
  EXPECT_EQ(text("SELECT status FROM archive_records"), "partial");
  EXPECT_EQ(text("SELECT error_message FROM archive_records"), login_error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_details"), 1) << "a server that fails its test gets no detail row";
  // A failed OCR still leaves the ticket row, marked failed, but no typed row is made from it. The
  // single ticket is the train PDF, since neither link delivered a file.
  EXPECT_EQ(text("SELECT ocr_status FROM archive_tickets"), "failed");
  EXPECT_EQ(live("train_tickets"), 0);

  auto logs = scan_logs_until("📥 本次归档新增了 1 张票据，将进行 embedding 同步");
  std::set<std::string> messages;
  for (const auto& l : logs) messages.insert(l["message"].get<std::string>());
  EXPECT_TRUE(messages.contains("[服务器 1/2] [坏邮箱] 连接失败: " + login_error));
  EXPECT_TRUE(messages.contains("    ✗ 智能下载失败: 下载超时（1秒）"));
  bool expired = false, ocr_failed = false;
  for (const auto& m : messages) {
    // The expired link is recognised by elimination: it is a download failure whose text does not
    // mention a timeout (超时). The hung link's message has the same prefix, so without the second
    // condition it would satisfy this check too.
    expired = expired || (m.starts_with("    ✗ 智能下载失败: ") && m.find("超时") == std::string::npos);
    ocr_failed = ocr_failed || m.starts_with("  ✗ PDF提取失败: ");
  }
  EXPECT_TRUE(expired);
  EXPECT_TRUE(ocr_failed);
  if (::testing::Test::HasFailure())
    for (const auto& l : logs) std::cerr << l["message"].get<std::string>() << '\n';
  EXPECT_NE(log_text().find("智能下载整体超时: " + hang.base_url() + "/hang.pdf"), std::string::npos);
  auto saved = lib::load_email_servers();
  ASSERT_TRUE(saved);
  // The login result is also written back to the saved server list, in the order given to
  // use_servers: the bad server first, the good one second.
  EXPECT_EQ((*saved)[0].connection_status, "error");
  EXPECT_EQ((*saved)[1].connection_status, "connected");
}

TEST_F(ArchiveRunTest, RunWhoseEveryServerFailedIsFailed) {
  KVR_NEED_DOVECOT(d);
  auto a = archive_account(d, "archive3");
  a.password = "wrong";
  // b is copied after the password was changed, so it has the wrong password too, but its port
  // makes it fail on connecting, before any login. The two servers thus fail in different ways.
  auto b = a;
  b.id = "srv-b";
  b.port = 9;  // nothing listens there
  use_servers({a, b});
  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  EXPECT_EQ(text("SELECT status FROM archive_records"), "failed");
  // The record joins the errors of all failed servers with "; " in server order. The expected text
  // is built from the answer, so the wording of each error may change freely.
  EXPECT_EQ(text("SELECT error_message FROM archive_records"),
            answer[0]["error_message"].get<std::string>() + "; " + answer[1]["error_message"].get<std::string>());
  EXPECT_FALSE(answer[1]["success"].get<bool>());
}

TEST_F(ArchiveRunTest, OcrSwitchedOffSendsNoDocument) {
  KVR_NEED_DOVECOT(d);
  // Both keys are present and only enabled is false, so it must be the switch that stops the OCR,
  // not missing credentials.
  cloud_.set_reply("/api/client/ocr/runtime-config",
                   CloudFake::json(200, R"({"baiduApiKey":"ak","baiduSecretKey":"sk","enabled":false})"));
  ASSERT_TRUE(fill_mailbox("archive4", every_kind_of_ticket("http://127.0.0.1:9"), util::Clock::now() - 1h));
  use_servers({archive_account(d, "archive4")});
  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  // The streamed part is evaluated only when the check fails, that is when there is at least one
  // request, so front() is never called on an empty list.
  EXPECT_TRUE(ocr_.requests().empty()) << ocr_.requests().front().path;
  EXPECT_EQ(live("archive_tickets"), 7) << "the link leads nowhere";
  EXPECT_EQ(live("hotel_folios"), 1) << "the folio's PDF text needs no OCR";
  auto logs = scan_logs_until("📥 本次归档新增了 7 张票据，将进行 embedding 同步");
  bool warned = false;
  for (const auto& l : logs) warned = warned || l["message"].get<std::string>().starts_with("⚠ 云端已关闭百度 OCR：");
  EXPECT_TRUE(warned);
}

// Small caps stand in for the real ones: a ZIP and a 7z of zeros over the
// file cap (the entry is left out with a line), a ZIP whose LZMA entry
// declares a 3.4 GB dictionary, and a plain ticket file over the cap. Each
// ends with its text; the mail with the Chinese-named ZIP entry (read in this
// process's C locale) is archived.
TEST_F(ArchiveRunTest, BombsEndWithTheirTextsAndTheRestOfTheRunIsArchived) {
  KVR_NEED_DOVECOT(d);
  constexpr std::uint64_t cap = 1 << 20;
  // With cap at 1048576 bytes the total limit is 3145728. Both numbers appear literally in the
  // expected messages below, so they have to change together with cap.
  attachment_downloader::set_unpack_limits({.max_file_bytes = cap, .max_total_bytes = 3 * cap});
  struct Restore {
    // The limits are set outside the fixture and would carry over into later tests. A destructor
    // puts the defaults back even when an ASSERT leaves the test early.
    ~Restore() { attachment_downloader::set_unpack_limits({}); }
  } restore;
  // At 4194304 bytes the entry exceeds the file limit and the total limit at once. Zeros compress
  // to almost nothing, so the archives themselves stay under the cap.
  const std::string zeros(4 * cap, '\0');
  std::vector<TestMail> mails;
  // The second entry climbs out of its directory and must be skipped, while the first is still
  // archived. The success line below therefore says 1 个文件 and names the path left out.
  mails.push_back({"12306火车票电子发票", "12306 <service@12306.cn>", std::nullopt,
                   {{"火车票.zip", make_raw_zip({{"中文发票.pdf", MailLinkFake::pdf_body("train"), 0x0800},
                                               {"a/../../b.pdf", MailLinkFake::pdf_body("train")}})}}});
  mails.push_back({"电子发票开具通知", "开票平台 <noreply@fapiao.example>", std::nullopt,
                   {{"零.zip", make_zip({{"zeros.pdf", zeros}})},
                    {"零.7z", make_7z({{"zeros.pdf", zeros}})},
                    {"字典.zip", make_raw_zip({{"a.pdf", zip_lzma_declaring(0xCCCCCCCC), 0, 14}})}}});
  // The PDF is padded with 2 * cap spaces, so its size is over the cap whatever the body's length.
  // The expected error adds up the same two numbers.
  mails.push_back({"餐饮发票", "餐厅 <fp@restaurant.example>", std::nullopt,
                   {{"餐饮发票.pdf", MailLinkFake::pdf_body("dining") + std::string(2 * cap, ' ')}}});
  ASSERT_TRUE(fill_mailbox("archive8", mails, util::Clock::now() - 1h));
  use_servers({archive_account(d, "archive8")});

  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  // Attachments that are refused do not make the server fail; only their own lines and tickets
  // show it.
  EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
  EXPECT_EQ(live("train_tickets"), 1);
  EXPECT_EQ(text("SELECT ocr_error_message FROM archive_tickets WHERE ocr_status = 'failed'"),
            fmt::format("票据文件过大（{} 字节，上限 {} 字节），未读取其内容", MailLinkFake::pdf_body("dining").size() + 2 * cap,
                        cap));
  auto logs = scan_logs_until(
      fmt::format("📥 本次归档新增了 {} 张票据，将进行 embedding 同步", live("archive_tickets")));
  // Each message ends with a newline, so an expected text that ends in "\n" also proves that
  // nothing follows it on its line.
  std::string all;
  for (const auto& l : logs) all += l["message"].get<std::string>() + "\n";
  const std::string zeros_line = "跳过过大的文件: zeros.pdf（4194304 字节，超过单个文件上限 1048576 字节）";
  // The first two texts stop just before a number and match as prefixes. The 7z differs from the
  // ZIP with the same content: it also reports that unpacking stopped at the total limit.
  for (const std::string& expected : std::vector<std::string>{
           "✗ 附件下载失败: 字典.zip - 解压失败: 读取ZIP条目失败: 解压所需内存超过上限（需要 ",
           "✗ PDF提取失败: 票据文件过大（",
           "✓ 附件下载成功: 火车票.zip (1 个文件)，未保留: 跳过可疑路径: a/../../b.pdf\n",
           // An archive that kept nothing is no success, and says what it left out and why.
           "⚠ 附件解压后没有保留任何文件: 零.zip，未保留: " + zeros_line + "\n",
           "⚠ 附件解压后没有保留任何文件: 零.7z，未保留: " + zeros_line +
               "；解压后的内容超过上限（3145728 字节），解压停止于: zeros.pdf\n"})
    EXPECT_NE(all.find(expected), std::string::npos) << expected << "\n" << all;
  // The name is cut after the dot, so this one search covers both 零.zip and 零.7z.
  EXPECT_EQ(all.find("✓ 附件下载成功: 零."), std::string::npos) << all;
  // Both the ZIP's and the 7z's entry.
  const std::string log = log_text(), skipped = "跳过过大的文件: zeros.pdf（4194304 字节，超过单个文件上限 1048576 字节）";
  // The second search starts one position after the first hit, so a single log line cannot count
  // for both archives.
  const auto first = log.find(skipped);
  EXPECT_TRUE(first != std::string::npos && log.find(skipped, first + 1) != std::string::npos) << log;
  // Nothing unpacked outlives its cap on disk: the one large file is the mail's own attachment.
  std::size_t large = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir_))
    if (e.is_regular_file() && e.file_size() > cap) ++large;
  EXPECT_EQ(large, 1u);
}

// The documents of the every-kind run, packed the way people pack them:
// ZIPs from Windows' built-in compressor on a Chinese system (GBK names, no
// UTF-8 flag) and RARs, give the tickets and parsed rows that the same files
// give under UTF-8 names; each way is archived into a database of its own.
TEST_F(ArchiveRunTest, GbkNamedZipEntriesAndRarArchivesGiveTheRowsOfUtf8Names) {
  KVR_NEED_DOVECOT(d);
  // archive3's mailbox is otherwise only logged into with a wrong password.
  use_servers({archive_account(d, "archive3")});
  const std::string ride_invoice = MailLinkFake::pdf_body("ride-invoice"),
                    itinerary = fixture_pdf("folio_crowne_stsong.pdf"), folio = fixture_pdf("folio_hilton_stsong.pdf"),
                    hotel_invoice = fixture_pdf("invoice_hotel_stsong.pdf"),
                    flight = fixture_pdf("flight_itinerary_stsong.pdf");
  using Attachment = std::pair<std::string, std::string>;
  // Builds the same four mails in two forms. The ride and folio mails are ZIPs in both and differ
  // only in name encoding and flag, while the hotel invoice and flight go from plain PDFs to RARs.
  auto mails = [&](bool packed) {
    // 滴滴电子发票.pdf, 滴滴出行行程单.pdf and 水单.pdf in GBK, or in UTF-8 and flagged.
    const std::uint16_t flags = packed ? 0 : 0x0800;
    const std::string ride_name = packed ? "\xb5\xce\xb5\xce\xb5\xe7\xd7\xd3\xb7\xa2\xc6\xb1.pdf" : "滴滴电子发票.pdf";
    const std::string itinerary_name =
        packed ? "\xb5\xce\xb5\xce\xb3\xf6\xd0\xd0\xd0\xd0\xb3\xcc\xb5\xa5.pdf" : "滴滴出行行程单.pdf";
    const std::string folio_name = packed ? "\xcb\xae\xb5\xa5.pdf" : "水单.pdf";
    std::vector<TestMail> out;
    out.push_back({"滴滴出行电子发票及行程单", "滴滴出行 <invoice@didiglobal.com>", std::nullopt,
                   {{"滴滴.zip", make_raw_zip({{ride_name, ride_invoice, flags}, {itinerary_name, itinerary, flags}})}}});
    out.push_back({"酒店水单 Hilton folio", "前台 <folio@hilton.example>", std::nullopt,
                   {{"水单.zip", make_raw_zip({{folio_name, folio, flags}})}}});
    out.push_back({"酒店电子发票通知", "酒店 <fp@hotel.example>", std::nullopt,
                   {packed ? Attachment{"发票.rar", make_rar({{"酒店发票.pdf", hotel_invoice}})}
                           : Attachment{"酒店发票.pdf", hotel_invoice}}});
    out.push_back({"机票出票成功通知 CA1501", "国航 <ticket@airchina.com>", std::nullopt,
                   {packed ? Attachment{"行程单.rar", make_rar({{"机票行程单.pdf", flight}}, 5)}
                           : Attachment{"机票行程单.pdf", flight}}});
    return out;
  };
  // Every parsed field that does not name a row or a file.
  auto parsed_rows = [&] {
    const std::pair<const char*, const char*> tables[] = {
        {"archive_tickets", "ticket_type, ocr_status"},
        {"hotel_invoices", "invoice_number, invoice_date, seller_name, total_amount, items_json"},
        {"hotel_folios", "hotel_name, guest_name, room_number, check_in_date, check_out_date, folio_number, "
                         "total_amount, charges_json"},
        {"hotel_stays", "hotel_name_cn, stay_start_date, stay_end_date"},
        {"flight_tickets", "passenger_name, origin, destination, flight_number, departure_date, total_amount"},
        {"ride_hailing_invoices", "invoice_number, invoice_date, seller_name, total_amount"},
        {"ride_hailing_itineraries", "platform, passenger_name, departure, destination, total_amount, trip_count, trips_json"},
        {"ride_hailing_trips", "platform, trip_start_date, trip_end_date, total_amount"},
    };
    std::string out;
    // Each row becomes one JSON array, so a NULL field shows as null instead of dropping the row
    // from group_concat. Sorting by that text makes the result independent of insertion order, and
    // a table without live rows gives "-".
    for (const auto& [table, columns] : tables)
      out += fmt::format("{}: {}\n", table,
                         text(fmt::format("SELECT group_concat(r, ' / ') FROM (SELECT json_array({}) AS r FROM {} "
                                          "WHERE deleted_at IS NULL ORDER BY r)",
                                          columns, table))
                             .value_or("-"));
    return out;
  };
  std::string rows[2];
  // The UTF-8 form runs first, in the fixture's database, and fills rows[0]; the packed form fills
  // rows[1], with the bool serving as the index.
  for (const bool packed : {false, true}) {
    if (packed) {
      auto fresh = db::testing::open_migrated(tmp_.path() / "packed.db");
      ASSERT_TRUE(fresh) << fresh.error();
      // The fixture's own manager_ and the installed one are both switched, so the run and the
      // queries that follow work on the same new database. Without this, the packed mails would
      // meet the rows of the first pass.
      manager_ = *fresh;
      db::testing::replace_database_manager(manager_);
    }
    ASSERT_TRUE(fill_mailbox("archive3", mails(packed), util::Clock::now() - 1h));
    auto answer = run(mail_options());
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
    rows[packed] = parsed_rows();
  }
  EXPECT_EQ(rows[1], rows[0]);
  // Equal rows alone would also hold if both runs had archived nothing. This and the checks after
  // it pin down what the packed run has to contain.
  EXPECT_EQ(text("SELECT group_concat(ticket_type) FROM (SELECT ticket_type FROM archive_tickets ORDER BY 1)"),
            "网约车发票,网约车行程单,酒店发票,酒店水单,飞机行程单");
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE ocr_status != 'success'"), 0);
  for (const char* table : {"hotel_invoices", "hotel_folios", "flight_tickets", "ride_hailing_invoices",
                            "ride_hailing_itineraries"})
    EXPECT_EQ(live(table), 1) << table;
  // Guards against a folio whose fields are empty in both runs, which the comparison above would
  // accept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_folios WHERE hotel_name IS NOT NULL AND check_in_date IS NOT NULL"), 1);
}

// Archiving the same mails again (skipArchived off) puts every file where the
// first run put it, unpacked ones included, so each ticket and the rows made
// from it stay one: a ride-hailing ZIP (invoice and itinerary), a ZIP's file
// whose name the mail's next attachment also gets, and a hotel ZIP's folio.
TEST_F(ArchiveRunTest, ArchivingAgainKeepsOneTicketPerUnpackedFile) {
  KVR_NEED_DOVECOT(d);
  // A generated text PDF stating one trip with a total of 45.60, so that the itinerary also yields
  // a row in ride_hailing_trips.
  const std::string itinerary =
      test_support::make_text_pdf({"滴滴出行-行程单", "申请日期：2024-03-05", "共1笔行程，合计45.60元"});
  std::vector<TestMail> mails;
  mails.push_back({"滴滴出行电子发票及行程单", "滴滴出行 <invoice@didiglobal.com>", std::nullopt,
                   {{"滴滴出行.zip", make_raw_zip({{"滴滴电子发票.pdf", MailLinkFake::pdf_body("ride-invoice"), 0x0800},
                                                  {"滴滴出行行程单.pdf", itinerary, 0x0800}})},
                    {"滴滴电子发票2.pdf", MailLinkFake::pdf_body("ride-invoice-2")}}});
  mails.push_back({"酒店水单 Hilton folio", "前台 <folio@hilton.example>", std::nullopt,
                   {{"水单.zip", make_raw_zip({{"水单.pdf", fixture_pdf("folio_hilton_stsong.pdf"), 0x0800}})}}});
  ASSERT_TRUE(fill_mailbox("archrerun", mails, util::Clock::now() - 1h));
  use_servers({archive_account(d, "archrerun")});
  const auto attachments = data_dir_ / "attachments";
  // Directory iteration has no defined order, so the names are sorted before two listings can be
  // compared.
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(attachments)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const char* kTables[] = {"archive_tickets", "ride_hailing_invoices", "ride_hailing_itineraries",
                           "ride_hailing_trips", "hotel_folios"};
  std::vector<std::int64_t> first;
  std::vector<std::string> first_files;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first run" : "second run");
    auto answer = run(mail_options());
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
    std::vector<std::int64_t> counts;
    for (const char* table : kTables) counts.push_back(live(table));
    // The first pass only records the counts and file names; the second is compared with them. A
    // file stored under a new name would show up in the listing even if the row counts stayed the
    // same.
    if (pass == 0) {
      first = counts;
      first_files = files();
      continue;
    }
    for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], first[i]) << kTables[i];
    EXPECT_EQ(files(), first_files);
  }
  // The two ride invoices read alike through the OCR fake: one invoice row.
  EXPECT_EQ(first, (std::vector<std::int64_t>{4, 1, 1, 1, 1}));
  // One stored entry per ticket: two files with the same target name would leave fewer than four.
  EXPECT_EQ(first_files.size(), 4u);
}

}  // namespace
}  // namespace kvr::test
