// What names a mail of an IMAP inbox for good: its UID within the inbox's
// UIDVALIDITY, written "u<uid>v<uidvalidity>". Sequence numbers shift when
// an earlier mail is deleted or moved; this name does not. The text never
// reads as a plain decimal number, so it cannot meet a sequence number that
// an earlier version stored as a mail's id.
#pragma once

#include "email/mail_records.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kvr::email {

struct MailUid {
  std::uint32_t uid = 0;
  std::uint32_t validity = 0;  // the inbox's UIDVALIDITY when the uid was read
  bool operator==(const MailUid&) const = default;
};

// "u<uid>v<uidvalidity>", both in decimal.
std::string mail_id_text(const MailUid& id);
// The reverse; none for any other text (a plain number included).
std::optional<MailUid> parse_mail_id(std::string_view text);

// What a caller hands to the full fetch: a mail's lasting name, or a bare
// sequence number (the form ids had before, still accepted from the page).
using MailRef = std::variant<MailUid, std::uint32_t>;

// A mail id as the page or a record gives it: the lasting form, else an
// unsigned 32-bit decimal sequence number ('+' allowed in front). Errors:
// "无效的邮件ID: " + the number reader's message.
std::expected<MailRef, std::string> read_mail_ref(std::string_view text);

// The id text of a reference (the lasting form, or the number in decimal).
std::string mail_ref_text(const MailRef& ref);

// What a fetched mail holds, as one SHA-256 (hex): its body text and each
// attachment's name and bytes, in order. The same mail fetched again gives
// the same digest whatever id it has then; a twin whose body or files differ
// gives another. Kept with the mail's row, it tells the mail from its twins
// where the row has no file to compare.
std::string mail_content_digest(const FetchedMail& mail);

}  // namespace kvr::email
