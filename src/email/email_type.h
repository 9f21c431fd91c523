// The mail categories as the mail code uses them: the classifier's own
// EmailType with its code name, its Chinese label and the ticket test.
#pragma once

#include "ticket_classifier/mail_classifier.h"

#include <string_view>

namespace kvr::email {

using ticket_classifier::EmailType;

inline std::string_view email_type_code(EmailType t) { return ticket_classifier::email_type_name(t); }
inline std::string_view email_type_chinese(EmailType t) { return ticket_classifier::email_type_display_name(t); }
inline bool is_ticket(EmailType t) { return t != EmailType::NonTicket; }

}  // namespace kvr::email
