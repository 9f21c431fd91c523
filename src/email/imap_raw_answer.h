// Reading one IMAP command's answer as raw bytes (internal to the email
// area). libetpan's parser spends several times longer on a large FETCH
// literal than the connection needs to deliver it; the answer is therefore
// read line by line with each literal copied once, and only an answer of the
// plain one-message form is taken apart here. Any other answer is replayed to
// libetpan's own parser, so that it is judged exactly as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct _mailstream;

namespace kvr::email::detail {

// Reads from `stream` up to and including the tagged line of `tag` (lines
// and the literals they announce, exactly as sent, never past that line).
// False when the stream fails or ends first.
bool read_raw_answer(_mailstream* stream, int tag, std::string& raw);

// For the answer `* <n> FETCH (RFC822 {<size>}<CRLF><literal>)<CRLF>` with
// only FLAGS and UID items beside RFC822, followed by `<tag> OK ...`: the
// literal's place in `raw`. nullopt for any other answer. With `uid` (the
// answer of UID FETCH), the answer must carry that UID.
struct LiteralSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};
std::optional<LiteralSpan> plain_rfc822_literal(std::string_view raw, int tag,
                                               std::optional<std::uint32_t> uid = std::nullopt);

// A read-only stream that serves `bytes` (which must outlive it) and then
// ends; closed with mailstream_close.
_mailstream* replay_stream(std::string_view bytes);

}  // namespace kvr::email::detail
