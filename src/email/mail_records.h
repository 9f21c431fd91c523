// The records of listed and fetched mails.
#pragma once

#include "util/json_reader.h"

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

}  // namespace kvr::email
