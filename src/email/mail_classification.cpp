/*
 * Hands each mail to the classifier set last and, while none is set, echoes id, subject and sender
 * in a result that otherwise keeps its defaults.
 */
#include "email/mail_classification.h"

#include "util/setting.h"

namespace kvr::email {
namespace {
util::Setting<MailClassifier>& slot() {
  static util::Setting<MailClassifier> s;
  return s;
}
}  // namespace

void set_mail_classifier(MailClassifier classifier) { slot().set(std::move(classifier)); }

MailClassification classify_listed_mail(const std::string& id, const std::string& subject, const std::string& sender,
                                        const std::optional<std::string>& body) {
  // An empty std::function tests false, which leads to the default result.
  if (MailClassifier c = slot().get()) return c(id, subject, sender, body);
  MailClassification out;
  out.email_id = id;
  out.subject = subject;
  out.sender = sender;
  return out;
}

}  // namespace kvr::email
