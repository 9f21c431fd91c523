/*
 * Classifies a mail from its subject and sender alone: rules run in a fixed order, and the first
 * that fits returns the type, a confidence and the words that led to it. Mail that is no ticket
 * (adverts, bank statements, booking confirmations) is sorted out first. The sender's domain then
 * either settles the type or leaves a hint and a bonus for the subject rules after it. Scores are
 * sums of keyword weights capped at 1, with the word sets taken from the caller's tables. Moving a
 * rule changes results, since one subject can fit several.
 */
#include "ticket_classifier/mail_classifier.h"

#include "ticket_classifier/word_tests.h"
#include "util/substring.h"
#include "util/text.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

namespace kvr::ticket_classifier {
namespace {

using Words = std::initializer_list<std::string_view>;

using util::contains_any_of;
// Counts the set's words that occur in the text, not their occurrences: a word repeated in the
// subject still counts once.
std::size_t count_in(std::string_view text, const KeywordSet& set) {
  return static_cast<std::size_t>(std::count_if(set.begin(), set.end(), [&](std::string_view w) { return has(text, w); }));
}

float three_tier_weight(std::string_view w) { return w.size() >= 6 ? 0.25f : w.size() >= 4 ? 0.15f : 0.1f; }
float two_tier_weight(std::string_view w) { return w.size() >= 6 ? 0.25f : 0.15f; }

// Anchor and partner words both present: the set's matches with the two-tier
// weight, at least 0.35 (with the combination keyword) when they sum below 0.3.
KeywordScore combination(std::string_view s, Words anchors, Words partners, const KeywordSet& set,
                         std::string_view combination_keyword) {
  // An empty result means an anchor or a partner is absent. With both present, `matched` is never
  // empty: either the set's words reach 0.3, or the combination keyword is added. One six-byte
  // match sums to 0.25 and is lifted to 0.35; a six-byte and a four-byte match keep their 0.4.
  KeywordScore r;
  if (!has_any(s, anchors) || !has_any(s, partners)) return r;
  for (auto w : set) {
    if (!has(s, w)) continue;
    r.matched.emplace_back(w);
    r.score += two_tier_weight(w);
  }
  if (r.score < 0.3f) {
    r.matched.emplace_back(combination_keyword);
    r.score = 0.35f;
  }
  r.score = std::min(r.score, 1.0f);
  return r;
}
// Tests the words rather than the score, relying on combination() to leave at least one word
// whenever it fires.
bool holds(const KeywordScore& s) { return !s.matched.empty(); }

// Looked up in the lower-cased sender, so entries must be lower case. The @ is part of each entry,
// which is why a subdomain needs an entry of its own.
constexpr std::string_view kBankDomains[] = {"@cmbchina.com", "@message.cmbchina.com", "@icbc.com.cn", "@ccb.com", "@abchina.com",
                                "@boc.cn",       "@bankcomm.com",         "@citicbank.com", "@spdb.com.cn",
                                "@cmbc.com.cn",  "@cebbank.com",          "@pingan.com",    "@cib.com.cn",
                                "@cgbchina.com.cn", "@hxb.com.cn",        "@psbc.com"};

// Copies the views into owned strings. The braces fill the members by position, so the order here
// must follow the struct's declaration.
EmailClassification make(std::string_view id, std::string_view subject, std::string_view sender, EmailType type,
                         float confidence, std::vector<std::string> keywords) {
  return EmailClassification{std::string(id), std::string(subject), std::string(sender), std::move(keywords),
                             confidence, type};
}

}  // namespace

std::string_view email_type_name(EmailType type) {
  switch (type) {
    case EmailType::HotelInvoice: return "HotelInvoice";
    case EmailType::HotelFolio: return "HotelFolio";
    case EmailType::TrainTicket: return "TrainTicket";
    case EmailType::FlightTicket: return "FlightTicket";
    case EmailType::Itinerary: return "Itinerary";
    case EmailType::DiningInvoice: return "DiningInvoice";
    case EmailType::RideHailing: return "RideHailing";
    case EmailType::OtherTicket: return "OtherTicket";
    case EmailType::NonTicket: return "NonTicket";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new type is left out.
  return "NonTicket";
}

std::string_view email_type_display_name(EmailType type) {
  switch (type) {
    case EmailType::HotelInvoice: return "酒店发票";
    case EmailType::HotelFolio: return "酒店水单";
    case EmailType::TrainTicket: return "火车票";
    case EmailType::FlightTicket: return "机票";
    case EmailType::Itinerary: return "行程单";
    case EmailType::DiningInvoice: return "餐饮发票";
    case EmailType::RideHailing: return "网约车";
    case EmailType::OtherTicket: return "其他票据";
    case EmailType::NonTicket: return "非票据邮件";
  }
  return "非票据邮件";
}

// Unlike combination(), this sets no minimum: without a match the score is 0 and the word list
// empty, and callers decide what is enough.
KeywordScore score_keywords(std::string_view text, const KeywordSet& set) {
  KeywordScore r;
  for (auto w : set) {
    if (!has(text, w)) continue;
    r.matched.emplace_back(w);
    r.score += three_tier_weight(w);
  }
  r.score = std::min(r.score, 1.0f);
  return r;
}

KeywordScore score_dining_invoice_subject(std::string_view s, const KeywordSet& dining_keywords) {
  return combination(s,
                     {"餐厅", "餐饮", "餐费", "就餐", "用餐", "饭店", "外卖", "订餐", "配送费", "food", "dining",
                      "meal", "restaurant", "肯德基", "kfc", "麦当劳", "mcdonald", "星巴克", "starbucks", "必胜客",
                      "海底捞", "瑞幸", "luckin", "华莱士", "德克士", "汉堡王", "真功夫", "塔斯汀", "吉野家",
                      "食其家", "萨莉亚", "喜茶", "奈雪", "蜜雪冰城", "茶百道", "老乡鸡", "大米先生", "西贝",
                      "外婆家"},
                     {"发票", "invoice", "电子发票", "增值税发票"}, dining_keywords, "餐饮+发票组合");
}

// Expects a lower-cased sender; a domain may occur anywhere in it, so a display name around the
// address does no harm.
bool sender_matches_domain_set(const KeywordSet& domains, std::string_view f) {
  return std::any_of(domains.begin(), domains.end(), [&](std::string_view d) { return has(f, d); });
}

// A forwarded order comes from the forwarder's address, so the railway domain test can miss it and
// the subject has to tell.
bool is_forwarded_railway_order(std::string_view s) {
  return has_any(s, {"转发", "forward"}) && has_any(s, {"网上购票系统", "12306"});
}

bool has_ticket_words(std::string_view s) {
  return has_any(s, {"发票", "invoice", "receipt", "账单", "bill", "电子票", "e-ticket", "电子发票", "电子票据", "报销",
                     "reimbursement", "费用", "expense", "税务", "tax", "增值税", "vat"});
}

EmailClassification classify_email_by_rules(const MailKeywordTables& t, std::string_view email_id,
                                            std::string_view subject, std::string_view sender) {
  // Rules test the lower-cased copies, so table words need lower case to match; the result carries
  // the subject and sender as they were given.
  const std::string s = util::text::to_lower(subject);
  const std::string f = util::text::to_lower(sender);
  auto result = [&](EmailType type, float confidence, std::vector<std::string> keywords) {
    return make(email_id, subject, sender, type, confidence, std::move(keywords));
  };

  // 1. Advertisement.
  const std::size_t promotions = count_in(s, t.promotion_keywords);
  // Two promotion words suffice alone; a single one needs a sender address typical of bulk mail,
  // and an explicit advert mark needs neither.
  if (promotions >= 2 ||
      (promotions == 1 && has_any(f, {"noreply", "no-reply", "donotreply", "mailer-daemon", "postmaster", "newsletter",
                                      "marketing", "promotion", "survey", "feedback", "support", "service"})) ||
      has_any(s, {"【广告】", "[广告]", "【推广】", "[推广]", "ad:", "广告:"})) {
    return result(EmailType::NonTicket, 0.9f, {"垃圾/广告邮件"});
  }
  // 2. Bank statement.
  if (count_in(s, t.statement_keywords) >= 2 || (contains_any_of(f, kBankDomains) && has_any(s, {"账单", "statement"}))) {
    return result(EmailType::NonTicket, 0.95f, {"银行对账单"});
  }
  // 3. Hotel booking confirmation.
  const bool hotel_sender = sender_matches_domain_set(t.hotel_domains, f);
  // Comes before the hotel rules, which could otherwise take a confirmation whose subject also
  // names an invoice or a bill.
  if (count_in(s, t.booking_confirmation_keywords) >= 1 &&
      (hotel_sender || has_any(s, {"酒店", "hotel", "住宿", "accommodation", "sheraton", "marriott", "hilton", "hyatt",
                                   "洲际", "皇冠假日"}))) {
    return result(EmailType::NonTicket, 0.9f, {"酒店预订确认"});
  }
  // 4. Sender domain.
  std::optional<EmailType> hint;
  // Hotel, airline and plain railway senders only leave a hint, so the subject can still lead to
  // another type. The branches exclude each other: a sender matching several sets counts for the
  // first.
  float bonus = 0;
  if (hotel_sender) {
    hint = EmailType::HotelInvoice;
    bonus = 0.3f;
  } else if (sender_matches_domain_set(t.airline_domains, f)) {
    hint = EmailType::FlightTicket;
    bonus = 0.3f;
  } else if (sender_matches_domain_set(t.railway_domains, f)) {
    // A meal invoice sent from the railway's domain is settled here with 0.3 added, where rule 7
    // would add 0.2: a score of 0.35 becomes 0.65.
    auto dining = score_dining_invoice_subject(s, t.dining_keywords);
    if (holds(dining)) return result(EmailType::DiningInvoice, std::min(dining.score + 0.3f, 1.0f), dining.matched);
    hint = EmailType::TrainTicket;
    bonus = 0.3f;
  } else if (sender_matches_domain_set(t.ride_hailing_domains, f)) {
    auto ride = score_keywords(s, t.ride_hailing_keywords);
    // Ride-hailing senders always return here. With no keyword in the subject the score is 0, so
    // the confidence is 0.3 and this label stands in as the reason.
    if (ride.matched.empty()) ride.matched.emplace_back("网约车平台发票");
    return result(EmailType::RideHailing, std::min(ride.score + 0.3f, 1.0f), ride.matched);
  }
  // 5. Business-travel agency.
  if (has(f, kTravelAgencyDomain)) {
    // The flight words serve only as the reported reason; their score is ignored and the
    // confidence fixed at 0.9.
    auto flight = score_keywords(s, t.flight_keywords);
    if (flight.matched.empty())
      flight.matched.emplace_back(has_any(s, {"cits gbt", "gbt"}) ? "CITS GBT 机票" : "CITS GBT 发票");
    return result(EmailType::FlightTicket, 0.9f, flight.matched);
  }
  // 6. Hotel folio.
  if (has_any(s, {"水单", "账单", "folio"}) || !has(s, "发票")) {
    auto folio = combination(s, {"酒店", "hotel", "住宿", "accommodation", "皇冠假日", "喜来登", "sheraton", "marriott", "ihg"},
                             {"账单", "水单", "folio", "明细", "清单", "消费"}, t.hotel_folio_keywords, "酒店+账单组合");
    if (holds(folio))
      return result(EmailType::HotelFolio, std::min(folio.score + (hotel_sender ? 0.3f : 0.0f), 1.0f), folio.matched);
  }
  // 7. Dining invoice.
  if (auto dining = score_dining_invoice_subject(s, t.dining_keywords); holds(dining)) {
    return result(EmailType::DiningInvoice, std::min(dining.score + 0.2f, 1.0f), dining.matched);
  }
  // 8. Hotel invoice.
  if (has_any(s, {"发票", "invoice", "电子发票", "数电发票"})) {
    auto invoice = combination(s, {"酒店", "hotel", "住宿", "accommodation", "宾馆", "旅馆", "民宿", "房费", "住宿费"},
                               {"发票", "invoice", "电子发票", "数电发票", "增值税发票"}, t.hotel_invoice_keywords,
                               "酒店+发票组合");
    if (holds(invoice))
      return result(EmailType::HotelInvoice, std::min(invoice.score + (hotel_sender ? 0.3f : 0.0f), 1.0f),
                    invoice.matched);
    // The subject speaks of an invoice but names no hotel word, so the sender alone vouches for
    // it: 0.3 bonus plus 0.3 gives 0.6.
    if (hotel_sender) return result(EmailType::HotelInvoice, std::min(bonus + 0.3f, 1.0f), {"酒店平台发票"});
  }
  // 9. Forwarded railway order.
  if (is_forwarded_railway_order(s)) return result(EmailType::TrainTicket, 0.95f, {"转发-网上购票系统"});
  // 10. Keyword families.
  const std::pair<const KeywordSet*, EmailType> families[] = {{&t.train_keywords, EmailType::TrainTicket},
                                                              {&t.flight_keywords, EmailType::FlightTicket},
                                                              {&t.ride_hailing_keywords, EmailType::RideHailing},
                                                              {&t.itinerary_keywords, EmailType::Itinerary}};
  // The first family to reach 0.3 wins, not the highest, so the order of the array matters.
  // Without a hint one six-byte word (0.25) is too little and two (0.5) are enough. With a
  // matching hint the 0.3 bonus passes by itself, so a mail from an airline can return
  // FlightTicket with no keywords at all. A hotel hint matches none of these types and adds
  // nothing.
  for (const auto& [set, type] : families) {
    auto r = score_keywords(s, *set);
    const float confidence = hint == type ? std::min(bonus + r.score, 1.0f) : r.score;
    if (confidence >= 0.3f) return result(type, confidence, std::move(r.matched));
  }
  // 11. Ticket words; 12. default.
  if (has_ticket_words(s)) return result(EmailType::OtherTicket, 0.5f, {"疑似票据"});
  // An empty subject from an unknown sender ends here, with no keywords to report.
  return result(EmailType::NonTicket, 0.7f, {});
}

bool attachment_name_suggests_hotel_invoice(std::string_view file_name) {
  if (!has_any(file_name, {"酒店", "住宿", "宾馆", "旅馆", "民宿"})) return false;
  // Only the Latin marks need lower-casing, so that 「酒店_DZFP_1.pdf」 matches; the Chinese words
  // above have no case.
  const std::string lower = util::text::to_lower(file_name);
  return has_any(lower, {"发票", "fp", "dzfp", "invoice"});
}

}  // namespace kvr::ticket_classifier
