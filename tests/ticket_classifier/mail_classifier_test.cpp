/*
 * Pins how a mail's subject and sender become a type, a confidence and a list of matched words.
 * The keyword tables feed both the scorer and the rules: advertisement, statement and booking
 * rules can settle a mail as no ticket, and otherwise keyword weights and the sender's domain add
 * up to a score. The attachment name hint and the type names are checked on their own.
 */
#include "ticket_classifier/mail_classifier.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kvr::ticket_classifier {
namespace {

// Built on the first call and then shared by the tests; the const reference keeps one test from
// changing the tables for another.
const MailKeywordTables& tables() {
  static const MailKeywordTables t = mail_category_keywords();
  return t;
}

TEST(MailKeywordTables, KeywordSetSizesAndLowerCase) {
  const auto& t = tables();
  // Exact sizes, so adding or removing a keyword means updating its count here.
  const std::pair<const KeywordSet*, std::size_t> sizes[] = {
      {&t.hotel_invoice_keywords, 13}, {&t.hotel_folio_keywords, 19}, {&t.train_keywords, 26},
      {&t.flight_keywords, 26},        {&t.itinerary_keywords, 16},   {&t.dining_keywords, 20},
      {&t.ride_hailing_keywords, 26},  {&t.promotion_keywords, 66},   {&t.booking_confirmation_keywords, 18},
      {&t.statement_keywords, 30}};
  for (const auto& [set, n] : sizes) EXPECT_EQ(set->size(), n);
  for (const KeywordSet* set : {&t.hotel_domains, &t.airline_domains, &t.railway_domains, &t.ride_hailing_domains}) {
    EXPECT_FALSE(set->empty());
    for (auto d : *set) {
      // Entries carry their '@' and no ASCII capitals: "x.com" or "@X.com" would fail.
      EXPECT_EQ(d.front(), '@') << d;
      EXPECT_TRUE(std::none_of(d.begin(), d.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << d;
    }
  }
  EXPECT_TRUE(t.airline_domains.contains(kTravelAgencyDomain));
}

struct Case {
  const char* what;
  const char* subject;
  const char* sender;
  EmailType type;
  float confidence;
  std::vector<std::string> keywords;  // sorted compare: set order is unspecified
};

// The rows show the sum at work. A railway sender alone gives 0.3, and 12306 in the subject adds
// 0.15 to make 0.45. Without that sender the same subject has just 0.15, too little for a train
// ticket, and ends as NonTicket with 0.7. Likewise 酒店水单 rises from 0.35 to 0.65 with a hotel
// sender. A single promotion word makes an advertisement from a support address but not from a
// person.
TEST(MailClassifier, RuleTable) {
  const Case cases[] = {
      {"empty", "", "", EmailType::NonTicket, 0.7f, {}},
      {"ad tag beats hotel invoice", "【广告】酒店发票", "a@x.com", EmailType::NonTicket, 0.9f, {"垃圾/广告邮件"}},
      {"ad: inside Road:", "Road: 酒店发票", "a@x.com", EmailType::NonTicket, 0.9f, {"垃圾/广告邮件"}},
      {"one promotion from support", "会员 发票", "support@x.com", EmailType::NonTicket, 0.9f, {"垃圾/广告邮件"}},
      {"one promotion from a person", "会员 发票", "li@x.com", EmailType::OtherTicket, 0.5f, {"疑似票据"}},
      {"two statement words", "招商银行信用卡账单", "li@x.com", EmailType::NonTicket, 0.95f, {"银行对账单"}},
      {"bank sender with 账单", "您的账单", "x@cmbchina.com", EmailType::NonTicket, 0.95f, {"银行对账单"}},
      {"hotel booking confirmation", "Your reservation at Hilton", "a@x.com", EmailType::NonTicket, 0.9f,
       {"酒店预订确认"}},
      {"ride-hailing sender, no keyword", "电子发票", "a@didiglobal.com", EmailType::RideHailing, 0.3f,
       {"网约车平台发票"}},
      {"railway sender dining", "餐饮发票", "a@12306.cn", EmailType::DiningInvoice, 0.8f,
       {"餐饮发票", "餐饮"}},
      {"railway sender train keyword", "火车票", "a@12306.cn", EmailType::TrainTicket, 0.55f, {"火车票"}},
      {"agency sender", "hello", "x@citsgbt.com", EmailType::FlightTicket, 0.9f, {"CITS GBT 发票"}},
      {"agency sender gbt", "GBT notice", "x@citsgbt.com", EmailType::FlightTicket, 0.9f, {"CITS GBT 机票"}},
      {"folio no domain", "酒店水单", "a@x.com", EmailType::HotelFolio, 0.35f, {"酒店水单", "酒店+账单组合"}},
      {"folio hotel sender", "酒店水单", "a@marriott.com", EmailType::HotelFolio, 0.65f, {"酒店水单", "酒店+账单组合"}},
      {"hotel invoice no domain", "酒店发票", "a@x.com", EmailType::HotelInvoice, 0.5f, {"酒店发票", "酒店"}},
      {"bare invoice hotel sender", "发票", "a@hilton.com", EmailType::HotelInvoice, 0.6f, {"酒店平台发票"}},
      {"bare invoice no domain", "发票", "a@x.com", EmailType::OtherTicket, 0.5f, {"疑似票据"}},
      {"airline sender alone", "hello", "a@airchina.com.cn", EmailType::FlightTicket, 0.3f, {}},
      {"railway sender alone", "hello", "a@12306.cn", EmailType::TrainTicket, 0.3f, {}},
      {"12306 no domain", "12306", "a@x.com", EmailType::NonTicket, 0.7f, {}},
      {"12306 railway", "12306", "a@12306.cn", EmailType::TrainTicket, 0.45f, {"12306"}},
      {"forwarded railway order", "转发: 网上购票系统", "a@x.com", EmailType::TrainTicket, 0.95f,
       {"转发-网上购票系统"}},
      {"dining combination", "肯德基 电子发票", "a@x.com", EmailType::DiningInvoice, 0.55f, {"餐饮+发票组合"}},
  };
  for (const auto& c : cases) {
    auto r = classify_email_by_rules(tables(), "id1", c.subject, c.sender);
    EXPECT_EQ(r.email_type, c.type) << c.what;
    EXPECT_FLOAT_EQ(r.confidence, c.confidence) << c.what;
    // Work on copies, because the order check must see the keywords as returned, before the sort
    // below loses that order. A row that expects a 组合 keyword has to list it last, or this check
    // is skipped.
    auto got = r.matched_keywords;
    auto want = c.keywords;
    // A keyword a rule appends comes after the set's matches.
    if (!want.empty() && want.back().find("组合") != std::string::npos) {
      EXPECT_EQ(got.back(), want.back()) << c.what;
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.what;
    EXPECT_EQ(r.email_id, "id1");
    EXPECT_EQ(r.subject, c.subject);
    EXPECT_EQ(r.sender, c.sender);
  }
}

TEST(MailClassifier, WeightsAndCountsOverlappingMembers) {
  // 订阅 lies inside 邮件订阅 and both are members, so both count: four matches and 0.1 + 0.15 + 0.25 +
  // 0.25 = 0.75. A scorer that stopped at the longest match would find three.
  KeywordSet set = {"kfc", "didi", "订阅", "邮件订阅"};
  auto r = score_keywords("kfc didi 邮件订阅", set);
  EXPECT_EQ(r.matched.size(), 4u);
  EXPECT_FLOAT_EQ(r.score, 0.1f + 0.15f + 0.25f + 0.25f);
  // Two overlapping promotion words make an advertisement from any sender.
  EXPECT_EQ(classify_email_by_rules(tables(), "", "邮件订阅", "li@x.com").confidence, 0.9f);
}

TEST(MailClassifier, AttachmentNameSuggestsHotelInvoice) {
  // Takes a Chinese lodging word together with FP or dzfp in either case; the English words or 酒店
  // with 水单 are not enough.
  EXPECT_TRUE(attachment_name_suggests_hotel_invoice("酒店FP.pdf"));
  EXPECT_TRUE(attachment_name_suggests_hotel_invoice("住宿_dzfp_123.pdf"));
  EXPECT_FALSE(attachment_name_suggests_hotel_invoice("hotel invoice.pdf"));
  EXPECT_FALSE(attachment_name_suggests_hotel_invoice("酒店水单.pdf"));
}

TEST(MailClassifier, TypeNames) {
  EXPECT_EQ(email_type_name(EmailType::RideHailing), "RideHailing");
  EXPECT_EQ(email_type_display_name(EmailType::NonTicket), "非票据邮件");
  EXPECT_EQ(email_type_display_name(EmailType::OtherTicket), "其他票据");
}

}  // namespace
}  // namespace kvr::ticket_classifier
