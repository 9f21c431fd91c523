/*
 * Parses the head of an HTTP/1.x request and works out how its body is delimited.
 * parse_request_head needs the complete head including the closing blank line, and yields a
 * RequestHead with lower-case header names. request_body_framing then reads that head to choose
 * between chunks and a fixed length, and chunk_size decodes the size line of one chunk. Doubtful
 * input is refused rather than repaired, so that no two readers can disagree about where a request
 * ends.
 */
#include "shell/http_request.h"

#include "util/codec.h"

#include <algorithm>
#include <charconv>

namespace kvr::shell {

namespace {

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

}  // namespace

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Changes only ASCII letters, so the result does not depend on the locale.
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return out;
}

}  // namespace

// Names are stored in lower case, so a query with capitals finds nothing. The first match wins,
// and the view points into this head and must not outlive it.
std::optional<std::string_view> RequestHead::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return std::string_view(v);
  }
  return std::nullopt;
}

bool RequestHead::keep_alive() const {
  const auto c = header("connection");
  const std::string v = c ? lower(*c) : std::string();
  // HTTP/1.0 closes unless asked to stay open; HTTP/1.1 stays open unless told to close.
  if (http10) return v.find("keep-alive") != std::string::npos;
  return v.find("close") == std::string::npos;
}

std::expected<RequestHead, std::string> parse_request_head(std::string_view text) {
  RequestHead head;
  std::size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) return std::unexpected("no request line");
  const std::string_view line = text.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted; a third would make the end of the target ambiguous.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return std::unexpected("malformed request line");
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) {
    return std::unexpected("malformed method");
  }
  if (version == "HTTP/1.0") head.http10 = true;
  else if (version != "HTTP/1.1") return std::unexpected("unsupported HTTP version");
  if (target.empty() || target.front() != '/') return std::unexpected("malformed target");
  head.method = std::string(method);
  // The query is cut off before decoding, so an encoded question mark stays in the path:
  // "/a%3Fb?x=1" becomes "/a?b".
  head.path = util::percent_decode(target.substr(0, target.find('?')));

  std::size_t at = eol + 2;
  while (true) {
    eol = text.find("\r\n", at);
    if (eol == std::string_view::npos) return std::unexpected("unterminated head");
    const std::string_view field = text.substr(at, eol - at);
    at = eol + 2;
    if (field.empty()) break;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected("malformed header");
    const std::string_view name = field.substr(0, colon);
    // Also refuses a space before the colon and continuation lines, which begin with a blank.
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return std::unexpected("malformed header");
    const std::string_view value = trim_ows(field.substr(colon + 1));
    // Lines are split at CR LF pairs, so a lone CR or LF could still be inside a value.
    for (char c : value) {
      if (c == '\0' || c == '\r' || c == '\n') return std::unexpected("malformed header");
    }
    head.headers.emplace_back(lower(name), std::string(value));
  }
  // A second Host, key or length would let two readers see different requests.
  for (std::string_view once : {"host", "x-invoke-key", "content-length", "origin"}) {
    const auto n = std::count_if(head.headers.begin(), head.headers.end(), [&](const auto& h) { return h.first == once; });
    if (n > 1) return std::unexpected(std::string("repeated header ") + std::string(once));
  }
  return head;
}

std::expected<BodyFraming, std::string> request_body_framing(const RequestHead& head) {
  const auto te = head.header("transfer-encoding");
  const auto v = head.header("content-length");
  if (te) {
    // Only the single coding is accepted; "gzip, chunked" is refused.
    if (lower(*te) != "chunked") return std::unexpected("unsupported transfer encoding");
    if (v) return std::unexpected("both a length and a transfer encoding");
    return BodyFraming{true, 0};
  }
  if (!v) return BodyFraming{};
  // Digits only, so an empty value, "+5" and "5, 5" fail before conversion; from_chars then
  // catches overflow.
  if (v->empty() || !std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected("malformed content length");
  }
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::unexpected("content length out of range");
  return BodyFraming{false, n};
}

// Drops any extension after the semicolon and reads the rest as hexadecimal: "1a;x=y" gives 26. No
// value means either a malformed line or a size above `limit`.
std::optional<std::size_t> chunk_size(std::string_view line, std::size_t limit) {
  line = line.substr(0, line.find(';'));
  line = trim_ows(line);
  // Sixteen hex digits fill 64 bits; longer lines are refused, even if padded with zeros.
  if (line.empty() || line.size() > 16) return std::nullopt;
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n, 16);
  // Parsing must use up the whole text: "0x1A" stops at the x and is refused.
  if (ec != std::errc() || p != line.data() + line.size() || n > limit) return std::nullopt;
  return n;
}

}  // namespace kvr::shell
