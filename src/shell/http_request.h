// The head of one HTTP/1.x request as the bridge reads it: the request line
// and the header fields, taken literally (header values are never
// percent-decoded; the path is, as a URL path).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr::shell {

struct RequestHead {
  std::string method;
  std::string path;   // percent-decoded, without the query
  bool http10 = false;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case

  // The value of a header that appears once; nullopt when absent. A header
  // that appears more than once reads as `ambiguous` (set by the parser).
  std::optional<std::string_view> header(std::string_view lower_name) const;
  bool keep_alive() const;
};

// Parses the text up to and including the blank line that ends the head.
// Fails with a short reason for a malformed head.
std::expected<RequestHead, std::string> parse_request_head(std::string_view text);

// How a request's body is framed: a Content-Length (0 when absent) or chunked
// transfer coding. An error when the length is not a plain decimal number, or
// a transfer coding other than "chunked" is named, or both are given.
struct BodyFraming {
  bool chunked = false;
  std::size_t length = 0;  // when not chunked
};
std::expected<BodyFraming, std::string> request_body_framing(const RequestHead& head);

// The size in a chunk-size line ("1a", "1a;ext=x"); none when malformed or
// beyond `limit`.
std::optional<std::size_t> chunk_size(std::string_view line, std::size_t limit);

}  // namespace kvr::shell
