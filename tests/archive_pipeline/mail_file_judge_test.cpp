// Whole mails whose documents print another document's invoice number, and
// folios behind links: each document is one live ticket on the first run, on
// a link's retry and on later skip and full runs, and a folio behind a link
// is read as a folio. Real Dovecot, the link fake rendering every document
// anew per request, real PDFs.
#include "archive_run_fixture.h"

#include "support/mail_link_fake.h"
#include "support/pdf_content_fixture.h"

#include <gtest/gtest.h>

namespace kvr::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kHotelInvoice = "26332000000077101";
const std::string kLinkedHotelInvoice = "26332000000077201";
const std::string kRideInvoice = "26312000000033301";
const std::string kLaterHotelInvoice = "26332000000077401";

std::string render(const std::vector<std::string>& lines, int n) {
  return test_support::make_text_pdf(lines, fmt::format("20261217{:06}", n));
}

std::vector<std::string> hotel_invoice(const std::string& number, const std::string& remark = "") {
  std::vector<std::string> lines = {"电子发票（普通发票）", "发票号码: " + number, "开票日期: 2026年11月02日",
                                    "销售方名称: 杭州湖滨测试酒店有限公司", "项目名称 *住宿服务*住宿费",
                                    "价税合计（大写） 壹仟贰佰捌拾圆整 （小写）¥1280.00"};
  if (!remark.empty()) lines.push_back("备注: " + remark);
  return lines;
}

// A folio that prints its invoice's number under the plain label.
std::vector<std::string> folio_printing(const std::string& number, const std::string& folio = "88015555") {
  return {"酒店名称: 杭州湖滨测试酒店", "客人姓名: 张三", "房号: 1808", "水单号: " + folio, "入住日期: 2026-10-31",
          "离店日期: 2026-11-02", "发票号码: " + number, "总金额: 1280.00"};
}

std::vector<std::string> ride_itinerary() {
  return {"滴滴出行-行程单", "行程起止日期：2026-11-01至2026-11-01", "关联发票号码：" + kRideInvoice,
          "上车时间 2026-11-01 08:00 起点 西湖 下车 虹桥站", "合计 50.00元"};
}

std::vector<std::string> ride_invoice() {
  return {"电子发票（普通发票）", "发票号码: " + kRideInvoice, "开票日期: 2026年11月02日",
          "项目名称 *运输服务*客运服务费", "价税合计（大写） 伍拾圆整 （小写）¥50.00"};
}

std::vector<std::string> red_reversal() {
  return {"电子发票（普通发票）", "被红冲蓝字数电发票号码：" + kHotelInvoice, "发票号码: 26332000000077999",
          "开票日期: 2026年11月05日", "价税合计（大写） （负数）壹仟贰佰捌拾圆整 （小写）¥-1280.00"};
}

std::vector<std::string> air_invoice() {
  return {"电子发票（航空运输电子客票行程单）", "发票号码: 26312000000055501", "开票日期: 2026年11月01日",
          "旅客姓名: 王五", "自 杭州萧山 至 北京首都 CA1701", "合计: CNY 1180.00"};
}

// An air itinerary of the older form: 填开日期, the total as 合计 CNY, no
// 开票日期 or 价税合计, the e-ticket number beside its own 发票号码.
std::vector<std::string> older_air_itinerary(const std::string& number, const std::string& total,
                                             const std::string& flight = "MU5101") {
  return {"航空运输电子客票行程单", "旅客姓名: 赵六 有效身份证件号码: 110101199001011234",
          "发票号码: " + number, "自 上海虹桥 SHA 至 北京首都 PEK " + flight + " Y 2026-11-01 08:00",
          "票价: CNY " + total + " 民航发展基金: 0.00", "合计: CNY " + total, "电子客票号码: 7812345678901",
          "填开单位: 上海测试航空服务有限公司", "填开日期: 2026-11-01"};
}

// A folio that prints the number and date of the invoice the hotel issued.
std::vector<std::string> folio_dated(const std::string& number, const std::string& folio) {
  return {"酒店名称: 西湖测试大酒店", "宾客账单", "客人姓名: 李四", "水单号: " + folio, "入住日期: 2026-10-29",
          "离店日期: 2026-10-31", "10-29 房费 560.00", "10-30 房费 560.00", "发票号码：" + number,
          "开票日期：2026年10月31日", "合计: 1120.00"};
}

std::vector<std::string> invoice_to(const std::string& number, const std::string& buyer, const std::string& item,
                                    const std::string& total, const std::string& tax = "税额 63.40") {
  return {"电子发票（普通发票）", "发票号码: " + number, "开票日期: 2026年10月31日", "购买方信息 名称: " + buyer,
          "销售方名称: 西湖测试大酒店有限公司", "项目名称 " + item + " " + tax,
          "价税合计（大写） 圆整 （小写）¥" + total};
}

std::vector<std::string> railway_invoice() {
  return {"电子发票（铁路电子客票）", "发票号码: 26339000000012345", "开票日期: 2026年11月03日",
          "杭州东站 G20 北京南站", "2026年11月03日 07:00开 06车12F号 二等座", "票价: ￥538.00",
          "电子客票号: 1234567890123456789012", "购买方名称: 杭州测试科技有限公司"};
}

class MailFileJudgeTest : public ArchiveRunTest {
 protected:
  void SetUp() override {
    ArchiveRunTest::SetUp();
    util::Clock::set(util::Clock::now());
    // Every page renders its document anew per request.
    links_.set_renderer([](const std::string& name, int n) {
      if (name == "Guest_Folio_88015555.pdf") return render(folio_printing(kLinkedHotelInvoice), n);
      if (name == "itinerary.pdf") return render(ride_itinerary(), n);
      if (name == "folio-88017777.pdf") return render(folio_printing(kLaterHotelInvoice, "88017777"), n);
      if (name == "reversal.pdf") return render(red_reversal(), n);
      if (name == "air.pdf") return render(air_invoice(), n);
      if (name == "fapiao.pdf")
        return render(hotel_invoice("26332000000077301", "水单号 88016666 入住 2026-10-31 离店 2026-11-02"), n);
      return render({"unknown"}, n);
    });
  }
  static nlohmann::json month(bool skip) {
    return {{"timeRange", "month"}, {"downloadAttachments", true}, {"skipArchived", skip}};
  }
  void ok_run(bool skip) {
    auto answer = run(month(skip));
    EXPECT_TRUE(answer.is_array() && answer[0]["success"].get<bool>()) << answer.dump();
  }
  // The live tickets of the mail whose subject is given, by type label.
  std::string tickets_of(const std::string& subject) {
    return text(
               "SELECT IFNULL(group_concat(ticket_type, ','), '') FROM (SELECT t.ticket_type FROM archive_tickets t JOIN "
        "archive_emails e ON e.email_record_id = t.email_record_id WHERE t.deleted_at IS NULL AND e.email_subject = '" +
               subject + "' ORDER BY t.ticket_type)")
        .value_or("");
  }
  // The links answer from now: their retry a day on, then a full run, a
  // skip run and a full run a day and more apart, the mails' live tickets
  // (by subject) as expected after each.
  void retry_then_run_on(const std::map<std::string, std::string>& expected) {
    const auto check = [&](const char* after) {
      for (const auto& [subject, types] : expected) EXPECT_EQ(tickets_of(subject), types) << subject << after;
    };
    links_.set_flaky_down(false);
    util::Clock::advance(24h);
    ok_run(true);
    check(" after the retry");
    for (bool skip : {false, true, false}) {
      util::Clock::advance(25h);
      ok_run(skip);
      check(skip ? " after a skip run" : " after a full run");
    }
  }
  MailLinkFake links_;
};

// Eight mails: a hotel invoice with its folio attached (the folio printing
// the invoice's number), a hotel invoice attached with its folio behind a
// link, a ride invoice attached with its itinerary behind a link that fails
// first, an invoice with its red reversal, an electronic air itinerary
// behind a page, a hotel invoice behind a page whose remarks print a folio
// number and the stay, and invoices attached whose folio and red reversal
// come behind links that fail first (the first invoice deleted by the user
// before). One live ticket per document on every run, the deleted one stays
// deleted; the folio behind the link is a folio with its stay.
TEST_F(MailFileJudgeTest, EveryDocumentIsOneLiveTicketOnEveryRun) {
  KVR_NEED_DOVECOT(d);
  links_.set_flaky_down(true);
  const std::string b = links_.base();
  const std::vector<TestMail> mails = {
      {"酒店电子发票通知 A", "酒店 <fp@hotel.example>", std::nullopt,
       {{"发票.pdf", render(hotel_invoice(kHotelInvoice), 1)}, {"账单明细.pdf", render(folio_printing(kHotelInvoice, "88014444"), 2)}}},
      {"酒店电子发票通知 B", "酒店 <fp@hotel.example>",
       "<p><a href=\"" + b + "/offered/invoice?name=Guest_Folio_88015555.pdf\">下载水单</a></p>",
       {{"发票.pdf", render(hotel_invoice(kLinkedHotelInvoice), 3)}}},
      {"滴滴出行电子发票及行程单", "滴滴出行 <invoice@didiglobal.com>",
       "<p><a href=\"" + b + "/flaky/itinerary.pdf\">下载行程单</a></p>", {{"电子发票.pdf", render(ride_invoice(), 4)}}},
      {"酒店电子发票通知 C", "酒店 <fp@hotel.example>", std::nullopt,
       {{"发票.pdf", render(hotel_invoice(kHotelInvoice + "9"), 5)},
        {"红冲发票.pdf", render([] {
           auto r = red_reversal();
           r[1] = "被红冲蓝字数电发票号码：" + kHotelInvoice + "9";
           return r;
         }(), 6)}}},
      {"酒店电子发票通知 E", "酒店 <fp@hotel.example>",
       "<p><a href=\"" + b + "/flaky/folio-88017777.pdf\">下载水单</a></p>",
       {{"发票.pdf", render(hotel_invoice(kLaterHotelInvoice), 7)}}},
      {"酒店电子发票通知 F", "酒店 <fp@hotel.example>", "<p><a href=\"" + b + "/flaky/reversal.pdf\">下载红冲发票</a></p>",
       {{"发票.pdf", render(hotel_invoice(kHotelInvoice), 8)}}},
      {"机票出票成功通知 CA1701", "国航 <ticket@airchina.com>", "<p><a href=\"" + b + "/rendered/air.pdf\">下载行程单</a></p>",
       {}},
      {"酒店电子发票通知 D", "酒店 <fp@hotel.example>", "<p><a href=\"" + b + "/rendered/fapiao.pdf\">下载发票</a></p>",
       {}},
  };
  ASSERT_TRUE(fill_mailbox("judge", mails, util::Clock::now() - 1h));
  use_servers({archive_account(d, "judge")});

  const std::map<std::string, std::string> expected = {
      {"酒店电子发票通知 A", "酒店发票,酒店水单"},
      {"酒店电子发票通知 B", "酒店发票,酒店水单"},
      {"滴滴出行电子发票及行程单", "网约车发票,网约车行程单"},
      {"酒店电子发票通知 C", "酒店发票,酒店发票"},
      {"机票出票成功通知 CA1701", "飞机行程单"},
      {"酒店电子发票通知 D", "酒店发票"},
      {"酒店电子发票通知 E", "酒店水单"},
      {"酒店电子发票通知 F", "酒店发票,酒店发票"},
  };
  auto check = [&](bool itinerary_in) {
    for (const auto& [subject, types] : expected) {
      SCOPED_TRACE(subject);
      if (!itinerary_in && subject.starts_with("滴滴"))
        EXPECT_EQ(tickets_of(subject), "网约车发票");
      else if (!itinerary_in && (subject.ends_with(" E") || subject.ends_with(" F")))
        EXPECT_EQ(tickets_of(subject), "酒店发票");
      else
        EXPECT_EQ(tickets_of(subject), types);
    }
  };
  ok_run(false);
  check(false);
  // The user deletes E's invoice: it stays deleted, and its folio, printing
  // its number, is no copy of it.
  exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE local_path LIKE '%-酒店发票-%' AND "
       "email_record_id IN (SELECT email_record_id FROM archive_emails WHERE email_subject = '酒店电子发票通知 E')");
  // The links answer at the retry: the itinerary, the folio and the reversal
  // come in beside their invoices.
  links_.set_flaky_down(false);
  util::Clock::advance(24h);
  ok_run(true);
  check(true);
  for (bool skip : {true, false, true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(24h);
    ok_run(skip);
    check(true);
  }
  EXPECT_EQ(live("archive_tickets"), 13);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NOT NULL"), 1);
  // The folio behind the link: named and read as a folio, its stay of two nights.
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE ticket_type = '酒店水单' AND local_path LIKE '%-酒店水单-%' "
                  "AND deleted_at IS NULL"),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_folios WHERE folio_number = '88015555' AND check_in_date = '2026-10-31' "
                  "AND deleted_at IS NULL"),
            1);
  EXPECT_GE(count("SELECT COUNT(*) FROM hotel_stays s JOIN hotel_folios f ON s.related_folio_ids LIKE '%' || "
                  "f.folio_id || '%' JOIN archive_tickets t ON t.ticket_record_id = f.ticket_record_id WHERE t.local_path "
                  "LIKE '%-酒店水单-%-1.pdf' AND s.nights = 2 AND s.deleted_at IS NULL"),
            1);
}

// A folio behind a link that an earlier version named and typed 酒店发票 (its
// recognition failed, no folio row): the next full run reads it again as a
// folio, on its own ticket, with its stay; no second ticket, no request.
TEST_F(MailFileJudgeTest, AFolioStoredAsAnInvoiceIsReadAgainAsAFolio) {
  KVR_NEED_DOVECOT(d);
  const std::string b = links_.base();
  ASSERT_TRUE(fill_mailbox("judgeretype",
                           {{"酒店电子发票通知", "酒店 <fp@hotel.example>",
                             "<p><a href=\"" + b + "/offered/invoice?name=Guest_Folio_88015555.pdf\">下载水单</a></p>",
                             {{"发票.pdf", render(hotel_invoice(kLinkedHotelInvoice), 1)}}}},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "judgeretype")});
  ok_run(false);
  const std::string id =
      text("SELECT ticket_record_id FROM archive_tickets WHERE ticket_type = '酒店水单'").value_or("");
  ASSERT_FALSE(id.empty());
  // What the earlier version left: the file under the mail's label, the
  // ticket an invoice whose recognition failed, no folio.
  const fs::path folio(text("SELECT local_path FROM archive_tickets WHERE ticket_record_id = '" + id + "'").value_or(""));
  std::string old_name = folio.filename().string();
  old_name.replace(old_name.find("酒店水单"), std::string("酒店水单").size(), "酒店发票");
  const fs::path old_path = folio.parent_path() / old_name;
  fs::rename(folio, old_path);
  exec("UPDATE archive_tickets SET ticket_type = '酒店发票', ocr_status = 'failed', ocr_content = NULL, local_path = '" +
       old_path.string() + "' WHERE ticket_record_id = '" + id + "'");
  exec("UPDATE archive_email_links SET local_path = '" + old_path.string() + "' WHERE link_url LIKE '%/offered/%'");
  exec("UPDATE hotel_stays SET related_folio_ids = NULL");
  exec("DELETE FROM hotel_folios");
  // Where the cloud recogniser read it, it held an invoice row of its own.
  exec("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_number, total_amount) VALUES ('misread', '" +
       id + "', '88015555', '1280.00')");
  const std::size_t asked = links_.paths().size();

  util::Clock::advance(24h);
  ok_run(false);
  EXPECT_EQ(links_.paths().size(), asked) << "the link is not requested again";
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
  EXPECT_EQ(text("SELECT ticket_type FROM archive_tickets WHERE ticket_record_id = '" + id + "'"), "酒店水单");
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_invoices WHERE deleted_at IS NULL AND ticket_record_id = '" + id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_folios WHERE deleted_at IS NULL AND folio_number = '88015555' AND "
                  "ticket_record_id = '" + id + "'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_stays s JOIN hotel_folios f ON s.related_folio_ids LIKE '%' || f.folio_id "
                  "|| '%' WHERE f.ticket_record_id = '" + id + "' AND s.nights = 2 AND s.deleted_at IS NULL"),
            1);
}

// What an earlier version left of a ride mail whose itinerary (quoting its
// invoice's number) came behind a link: the link kept as saved with the
// invoice's file, no itinerary; the user has deleted the invoice since. After
// the upgrade the next skip run asks the link once, the itinerary becomes its
// ticket, the invoice stays deleted, and no later run asks again.
TEST_F(MailFileJudgeTest, ALinkKeptAsACopyOfItsMailsInvoiceIsAskedOnceAfterTheUpgrade) {
  KVR_NEED_DOVECOT(d);
  const std::string b = links_.base();
  ASSERT_TRUE(fill_mailbox("judgecopy",
                           {{"滴滴出行电子发票及行程单", "滴滴出行 <invoice@didiglobal.com>",
                             "<p><a href=\"" + b + "/flaky/itinerary.pdf\">下载行程单</a></p>",
                             {{"电子发票.pdf", render(ride_invoice(), 1)}}}},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "judgecopy")});
  ok_run(false);
  ASSERT_EQ(live("archive_tickets"), 2);
  const std::string invoice =
      text("SELECT local_path FROM archive_tickets WHERE ticket_type = '网约车发票'").value_or("");
  const std::string itinerary =
      text("SELECT local_path FROM archive_tickets WHERE ticket_type = '网约车行程单'").value_or("");
  ASSERT_FALSE(invoice.empty() || itinerary.empty());
  exec("DELETE FROM archive_tickets WHERE local_path = '" + itinerary + "'");
  fs::remove(itinerary);
  exec("UPDATE archive_email_links SET local_path = '" + invoice + "'");
  exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE local_path = '" + invoice + "'");
  exec("DELETE FROM data_migrations WHERE version >= 59");
  reopen_migrated();
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_email_links WHERE outcome = 'retry'"), 1);

  const std::size_t asked = links_.paths().size();
  util::Clock::advance(1h);
  ok_run(true);
  EXPECT_EQ(links_.paths().size(), asked + 1);
  EXPECT_EQ(tickets_of("滴滴出行电子发票及行程单"), "网约车行程单");
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NOT NULL"), 1);
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(24h);
    ok_run(skip);
    EXPECT_EQ(links_.paths().size(), asked + 1);
    EXPECT_EQ(tickets_of("滴滴出行电子发票及行程单"), "网约车行程单");
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NOT NULL"), 1);
  }
}

// Air itineraries attached and the same behind a link that answers 503 at
// first and renders each anew (the attached renders are numbered apart from
// the link's): the older form and the electronic one are one
// ticket each on every run; two itineraries of one mail sharing an e-ticket
// number and a total, with their own numbers, are two.
TEST_F(MailFileJudgeTest, AnAirItineraryAttachedAndBehindALinkIsOneTicket) {
  KVR_NEED_DOVECOT(d);
  links_.set_renderer([](const std::string& name, int n) {
    if (name == "older/view.pdf") return render(older_air_itinerary("2631100001", "1180.00"), n);
    if (name == "electronic/view.pdf") return render(air_invoice(), n);
    if (name == "changed/view.pdf") return render(older_air_itinerary("2631100003", "960.00", "MU5103"), n);
    return render({"unknown"}, n);
  });
  links_.set_flaky_down(true);
  const std::string b = links_.base();
  auto link = [&](const std::string& at) { return "<p><a href=\"" + b + "/flaky/" + at + "\">下载行程单</a></p>"; };
  const std::vector<TestMail> mails = {
      {"机票出票成功通知 MU5101", "东方航空 <ticket@ceair.com>", link("older/view.pdf"),
       {{"电子客票行程单.pdf", render(older_air_itinerary("2631100001", "1180.00"), 901)}}},
      {"机票出票成功通知 CA1701", "国航 <ticket@airchina.com>", link("electronic/view.pdf"),
       {{"电子客票行程单.pdf", render(air_invoice(), 902)}}},
      {"机票改签成功通知 MU5103", "东方航空 <ticket@ceair.com>", link("changed/view.pdf"),
       {{"电子客票行程单.pdf", render(older_air_itinerary("2631100002", "960.00", "MU5103"), 903)}}},
  };
  ASSERT_TRUE(fill_mailbox("airjudge", mails, util::Clock::now() - 1h));
  use_servers({archive_account(d, "airjudge")});
  const std::map<std::string, std::string> expected = {
      {"机票出票成功通知 MU5101", "飞机行程单"},
      {"机票出票成功通知 CA1701", "飞机行程单"},
      {"机票改签成功通知 MU5103", "飞机行程单,飞机行程单"},
  };
  ok_run(false);
  for (const auto& [subject, types] : expected) EXPECT_EQ(tickets_of(subject), "飞机行程单") << subject;
  const std::size_t asked = links_.paths().size();
  retry_then_run_on(expected);
  EXPECT_EQ(links_.paths().size(), asked + 3) << "each link answered once, at its retry";
  EXPECT_EQ(live("archive_tickets"), 4);
}

// What an earlier version left of a mail with an older-form air itinerary
// attached and behind a link: one ticket, the link saved as the
// attachment's file. After the upgrade the link is asked once more, and the
// itinerary it renders anew is the attached one: still one ticket, on that
// run and the later ones.
TEST_F(MailFileJudgeTest, AnOlderAirItinerarySavedAsItsAttachmentStaysOneTicketAfterTheUpgrade) {
  KVR_NEED_DOVECOT(d);
  links_.set_renderer([](const std::string&, int n) { return render(older_air_itinerary("2631100011", "1420.00"), n); });
  links_.set_flaky_down(true);
  ASSERT_TRUE(fill_mailbox("airupgrade",
                           {{"机票出票成功通知 MU5101", "东方航空 <ticket@ceair.com>",
                             "<p><a href=\"" + links_.base() + "/flaky/older/view.pdf\">下载行程单</a></p>",
                             {{"电子客票行程单.pdf", render(older_air_itinerary("2631100011", "1420.00"), 901)}}}},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "airupgrade")});
  ok_run(false);
  ASSERT_EQ(live("archive_tickets"), 1);
  const std::string attached = text("SELECT local_path FROM archive_tickets").value_or("");
  ASSERT_FALSE(attached.empty());
  exec("UPDATE archive_email_links SET outcome = 'saved', local_path = '" + attached +
       "', failure_text = NULL, failed_tries = 0, first_failed_at = NULL WHERE link_url LIKE '%/flaky/%'");
  exec("UPDATE archive_emails SET is_complete = 1, links_retry_at = NULL");
  exec("DELETE FROM data_migrations WHERE version >= 59");
  reopen_migrated();
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_email_links WHERE outcome = 'retry'"), 1);

  links_.set_flaky_down(false);
  const std::size_t asked = links_.paths().size();
  util::Clock::advance(1h);
  ok_run(true);
  EXPECT_EQ(links_.paths().size(), asked + 1);
  EXPECT_EQ(live("archive_tickets"), 1);
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(25h);
    ok_run(skip);
    EXPECT_EQ(links_.paths().size(), asked + 1);
    EXPECT_EQ(live("archive_tickets"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 1);
  }
}

// Folios that print their invoice's number and 开票日期, behind links whose
// name tells nothing, beside the invoice attached: a folio with its stay
// whether the link answers at once or only at its retry. Beside them,
// invoices that hold folio words yet are invoices (made out to a person with
// the stay in its item, tax-exempt dining, the railway's e-invoice) attached
// and rendered anew behind a link: one ticket each.
TEST_F(MailFileJudgeTest, AFolioPrintingItsInvoicesDateIsAFolioWhicheverWayItsLinkAnswers) {
  KVR_NEED_DOVECOT(d);
  const std::string person = "26332000000088301";
  const std::string dining = "26332000000088401";
  const auto person_invoice = [&] {
    return invoice_to(person, "李四", "*住宿服务*住宿费 入住 10-29 离店 10-31", "1120.00");
  };
  const auto dining_invoice = [&] {
    return invoice_to(dining, "杭州测试科技有限公司", "*餐饮服务*餐费 税率 免税", "386.00", "税额 ***");
  };
  links_.set_renderer([&](const std::string& name, int n) {
    if (name == "view.pdf") return render(folio_dated("26332000000088101", "88019991"), n);
    if (name == "later/view.pdf") return render(folio_dated("26332000000088201", "88019992"), n);
    if (name == "person/view.pdf") return render(person_invoice(), n);
    if (name == "dining/view.pdf") return render(dining_invoice(), n);
    if (name == "rail/view.pdf") return render(railway_invoice(), n);
    return render({"unknown"}, n);
  });
  links_.set_flaky_down(true);
  const std::string b = links_.base();
  auto flaky = [&](const std::string& at) { return "<p><a href=\"" + b + "/flaky/" + at + "\">下载</a></p>"; };
  const std::vector<TestMail> mails = {
      {"酒店电子发票通知 G", "酒店 <fp@westlake.example>",
       "<p><a href=\"" + b + "/offered/invoice?name=view.pdf\">查看账单</a></p>",
       {{"发票.pdf", render(invoice_to("26332000000088101", "杭州测试科技有限公司", "*住宿服务*住宿费", "1120.00"), 901)}}},
      {"酒店电子发票通知 H", "酒店 <fp@westlake.example>", flaky("later/view.pdf"),
       {{"发票.pdf", render(invoice_to("26332000000088201", "杭州测试科技有限公司", "*住宿服务*住宿费", "1120.00"), 902)}}},
      {"酒店电子发票通知 P", "酒店 <fp@westlake.example>", flaky("person/view.pdf"),
       {{"发票.pdf", render(person_invoice(), 903)}}},
      {"餐饮电子发票通知", "餐厅 <fp@restaurant.example>", flaky("dining/view.pdf"),
       {{"发票.pdf", render(dining_invoice(), 904)}}},
      {"【铁路12306】电子发票（铁路电子客票）开具通知", "12306 <service@12306.cn>", flaky("rail/view.pdf"),
       {{"电子发票.pdf", render(railway_invoice(), 905)}}},
  };
  ASSERT_TRUE(fill_mailbox("foliodated", mails, util::Clock::now() - 1h));
  use_servers({archive_account(d, "foliodated")});
  const std::map<std::string, std::string> expected = {
      {"酒店电子发票通知 G", "酒店发票,酒店水单"},
      {"酒店电子发票通知 H", "酒店发票,酒店水单"},
      {"酒店电子发票通知 P", "酒店发票"},
      {"餐饮电子发票通知", "餐饮发票"},
      {"【铁路12306】电子发票（铁路电子客票）开具通知", "火车票"},
  };
  ok_run(false);
  for (const auto& [subject, types] : expected) {
    SCOPED_TRACE(subject);
    EXPECT_EQ(tickets_of(subject), subject.ends_with(" H") ? "酒店发票" : types);
  }
  retry_then_run_on(expected);
  for (const std::string folio : {"88019991", "88019992"}) {
    SCOPED_TRACE(folio);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_folios f JOIN archive_tickets t ON t.ticket_record_id = "
                    "f.ticket_record_id WHERE f.folio_number = '" + folio + "' AND f.check_in_date = '2026-10-29' AND "
                    "t.ticket_type = '酒店水单' AND f.deleted_at IS NULL AND t.deleted_at IS NULL"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_stays s JOIN hotel_folios f ON s.related_folio_ids LIKE '%' || "
                    "f.folio_id || '%' WHERE f.folio_number = '" + folio + "' AND s.nights = 2 AND s.deleted_at IS NULL"),
              1);
  }
}

}  // namespace
}  // namespace kvr::test
