// The classification of a listed mail by keyword rules, as the scans and the
// attachment downloads need it: the category, the matched keywords and a
// confidence. The rule classifier of the classification area plugs in with
// set_mail_classifier; without one every mail is "OtherTicket" with no
// keywords and confidence 0.
#pragma once

#include "email/email_type.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvr::email {

struct MailClassification {
  std::string email_id;
  std::string subject;
  std::string sender;
  std::vector<std::string> matched_keywords;
  float confidence = 0;
  EmailType email_type = EmailType::OtherTicket;
};

using MailClassifier = std::function<MailClassification(const std::string& id, const std::string& subject,
                                                        const std::string& sender,
                                                        const std::optional<std::string>& body)>;
void set_mail_classifier(MailClassifier classifier);

MailClassification classify_listed_mail(const std::string& id, const std::string& subject, const std::string& sender,
                                        const std::optional<std::string>& body);

}  // namespace kvr::email
