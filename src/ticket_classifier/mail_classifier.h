// Pre-classification of a mail from its header alone: a fixed chain of
// keyword and sender-domain rules over the subject and the sender address.
#pragma once

#include "ticket_classifier/mail_keywords.h"

#include <string>
#include <string_view>
#include <vector>

namespace kvr::ticket_classifier {

enum class EmailType {
  HotelInvoice = 0,
  HotelFolio = 1,
  TrainTicket = 2,
  FlightTicket = 3,
  Itinerary = 4,
  DiningInvoice = 5,
  RideHailing = 6,
  OtherTicket = 7,
  NonTicket = 8,
};

// The value's own name ("HotelInvoice" ...).
std::string_view email_type_name(EmailType type);
// The Chinese label the page shows and stores ("酒店发票" ...).
std::string_view email_type_display_name(EmailType type);

struct EmailClassification {
  std::string email_id;
  std::string subject;  // as passed in
  std::string sender;   // as passed in
  // The keywords that decided the result; their order within one set follows
  // the set's iteration order, fixed keywords a rule appends come last.
  std::vector<std::string> matched_keywords;
  float confidence = 0;
  EmailType email_type = EmailType::NonTicket;
};

// Classifies one mail by its subject and sender. Pure; never fails.
EmailClassification classify_email_by_rules(const MailKeywordTables& tables, std::string_view email_id,
                                            std::string_view subject, std::string_view sender);

// True when the name itself holds a Chinese lodging word and its lower-cased
// form an invoice word ("发票", "fp", "dzfp", "invoice").
bool attachment_name_suggests_hotel_invoice(std::string_view file_name);

// Helpers of the classifier, exposed for their tests.
struct KeywordScore {
  float score = 0;
  std::vector<std::string> matched;
};
// Every member of `set` found in `text` adds its length weight (0.25 / 0.15 /
// 0.1 for 6+, 4-5, <4 bytes); the sum is capped at 1.
KeywordScore score_keywords(std::string_view text, const KeywordSet& set);
KeywordScore score_dining_invoice_subject(std::string_view subject_lower, const KeywordSet& dining_keywords);
bool sender_matches_domain_set(const KeywordSet& domains, std::string_view sender_lower);
bool is_forwarded_railway_order(std::string_view subject_lower);
bool has_ticket_words(std::string_view subject_lower);

}  // namespace kvr::ticket_classifier
