// The vocabulary of the mail pre-classifier: ten keyword sets, one per mail
// category, and four sets of sender domains, all lower-case.
#pragma once

#include <string_view>
#include <unordered_set>

namespace kvr::ticket_classifier {

using KeywordSet = std::unordered_set<std::string_view>;

// Members refer to static text of the program; the record owns only its sets.
// Domain members are "@" followed by the domain, so they match a sender whose
// domain begins with them.
struct MailKeywordTables {
  KeywordSet hotel_invoice_keywords;
  KeywordSet hotel_folio_keywords;
  KeywordSet train_keywords;
  KeywordSet flight_keywords;
  KeywordSet itinerary_keywords;
  KeywordSet dining_keywords;
  KeywordSet ride_hailing_keywords;
  KeywordSet promotion_keywords;
  KeywordSet booking_confirmation_keywords;
  KeywordSet statement_keywords;
  KeywordSet hotel_domains;
  KeywordSet airline_domains;
  KeywordSet railway_domains;
  KeywordSet ride_hailing_domains;
};

// A new record with all fourteen sets filled from the fixed lists.
MailKeywordTables mail_category_keywords();

// The business-travel agency's sender domain ("cits gbt" among the flight
// keywords); also a member of airline_domains.
inline constexpr std::string_view kTravelAgencyDomain = "@citsgbt.com";

}  // namespace kvr::ticket_classifier
