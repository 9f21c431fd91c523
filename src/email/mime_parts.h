// MIME parsing of listed headers and fetched mails (GMime 3 underneath; no
// GMime type leaves this module). Header values are decoded: folded lines
// joined, RFC 2047 words turned into UTF-8, and raw 8-bit text read as UTF-8
// or else GB18030, so raw GBK headers keep their text. Thread-safe.
#pragma once

#include "email/mail_records.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::email {

struct HeaderField {
  std::string name;
  std::string value;  // decoded
};

// The decoded top-level headers of a header block (or a whole message), in
// header order; nullopt when the parser refuses the text.
std::optional<std::vector<HeaderField>> parse_header_block(std::string_view raw);

// The value of the first header named `name` (ASCII case ignored), or nullptr.
const std::string* first_header(const std::vector<HeaderField>& headers, std::string_view name);

// `["A", "B"]`: every header name in double quotes, in header order.
std::string header_name_list(const std::vector<HeaderField>& headers);

// A whole mail taken apart: its headers, the first text part (plain or HTML,
// document order) as UTF-8 and its attachments with decoded bytes.
struct ParsedMessage {
  std::vector<HeaderField> headers;
  std::optional<std::string> body;
  std::vector<MailAttachment> attachments;
};

struct MimeFailure {
  bool unparsable = false;  // the parser refused the message (else: an attachment failed)
  std::string text;         // unparsable: the parser's description; else "获取附件内容失败: ..."
};

std::expected<ParsedMessage, MimeFailure> parse_message(std::string_view raw);

}  // namespace kvr::email
