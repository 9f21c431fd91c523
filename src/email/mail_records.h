// The records of listed and fetched mails.
#pragma once

#include "util/json_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvr::email {

// One mail as the search lists it; `id` is its sequence number in the inbox.
struct MailHeader {
  std::string id;
  std::string subject;
  std::string sender;
  std::string recipient;  // always the account's user name
  std::string date;       // RFC 3339, a Date or Received value, or "未知日期"
  bool has_attachment = false;
  std::optional<std::string> body_preview;
  std::optional<std::string> body_content;
};

constexpr auto json_record(std::type_identity<MailHeader>) {
  using namespace kvr::util::json;
  return record<MailHeader>("MailHeader", field("id", &MailHeader::id), field("subject", &MailHeader::subject),
                            field("sender", &MailHeader::sender), field("recipient", &MailHeader::recipient),
                            field("date", &MailHeader::date), field("has_attachment", &MailHeader::has_attachment),
                            field("body_preview", &MailHeader::body_preview),
                            field("body_content", &MailHeader::body_content));
}

// One attachment of a fetched mail with its transfer-decoded bytes.
struct MailAttachment {
  std::string filename;      // the disposition's filename parameter, as decoded; "unnamed_attachment" when missing
  std::string content_type;  // "type/subtype", lower case
  std::string data;
  std::size_t size = 0;
};

struct FetchedMail {
  MailHeader message;
  std::vector<MailAttachment> attachments;
};

// A message whose header the scan could not read (no record), with its
// INTERNALDATE when that came, and the cause.
struct UnreadMail {
  std::uint32_t uid = 0;
  std::string internal_date;
  std::string cause;
};

// What a scan of the inbox read: the records, the messages it passed over,
// and, when it ended early, how many messages it did not ask for and why;
// a login refused on a new connection (its error) and a server that
// stopped answering (the silence) are also given apart, so that the rest of
// the run does not ask again.
struct MailListing {
  std::vector<MailHeader> headers;
  std::vector<UnreadMail> unread;
  std::uint32_t not_read = 0;
  std::optional<std::string> stop_cause;
  std::optional<std::string> refused_login;
  std::optional<std::string> stopped_answering;
};

}  // namespace kvr::email
