/*
 * Collects the complete answer to one IMAP command in a string, then either locates the message
 * inside it without a copy or serves the same bytes to libetpan from memory. The matcher moves one
 * view forward over the answer and gives up at the first byte that departs from the expected form.
 * The replay stream is a libetpan low-level driver whose state is a view and a read position, so
 * the string must stay alive and unchanged while that stream is in use.
 */
#include "email/imap_raw_answer.h"

#include <libetpan/libetpan.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace kvr::email::detail {
namespace {

// The size of the literal a line announces at its end ("{N}" before the line
// break), if any.
std::optional<std::size_t> announced_literal(std::string_view line) {
  if (line.ends_with("\r\n"))
    line.remove_suffix(2);
  else if (line.ends_with('\n'))
    line.remove_suffix(1);
  else
    return std::nullopt;
  if (!line.ends_with('}')) return std::nullopt;
  line.remove_suffix(1);
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos || open + 1 == line.size()) return std::nullopt;
  std::string_view digits = line.substr(open + 1);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The digits must fill the braces: "{12}" gives 12, while "{12+}" or a number too large for
  // size_t announces nothing.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

struct MmapStringFree {
  void operator()(MMAPString* s) const { mmap_string_free(s); }
};

// Consumes `word` at the front of `s`.
bool take(std::string_view& s, std::string_view word) {
  if (!s.starts_with(word)) return false;
  s.remove_prefix(word.size());
  return true;
}

bool take_number(std::string_view& s, std::size_t& n) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

// The replayed bytes behind a read-only libetpan stream.
struct Replay {
  std::string_view bytes;
  std::size_t pos = 0;
};

ssize_t replay_read(mailstream_low* s, void* buf, size_t count) {
  auto* r = static_cast<Replay*>(s->data);
  // Once all bytes are served this is 0, which the reader sees as the end of the stream.
  const std::size_t n = std::min(count, r->bytes.size() - r->pos);
  std::memcpy(buf, r->bytes.data() + r->pos, n);
  r->pos += n;
  return static_cast<ssize_t>(n);
}
ssize_t replay_write(mailstream_low*, const void*, size_t) { return -1; }
int replay_close(mailstream_low*) { return 0; }
int replay_get_fd(mailstream_low*) { return -1; }
// libetpan leaves freeing the low stream itself to its driver.
void replay_free(mailstream_low* s) {
  // The low stream owns its Replay. The struct itself came from libetpan's malloc, hence free and
  // not delete.
  delete static_cast<Replay*>(s->data);
  std::free(s);
}
void replay_cancel(mailstream_low*) {}
struct mailstream_cancel* replay_get_cancel(mailstream_low*) { return nullptr; }
carray* replay_certificates(mailstream_low*) { return nullptr; }
int replay_idle(mailstream_low*) { return -1; }

// The entries are matched to libetpan's driver struct by position, so their order must be kept.
mailstream_low_driver kReplayDriver = {
    replay_read,  replay_write,      replay_close,         replay_get_fd, replay_free, replay_cancel,
    replay_get_cancel, replay_certificates, replay_idle, replay_idle, replay_idle,
};

}  // namespace

bool read_raw_answer(mailstream* stream, int tag, std::string& raw) {
  raw.clear();
  // The trailing blank keeps tag 7 from matching a line that starts with "70 ".
  const std::string tagged = fmt::format("{} ", tag);
  std::unique_ptr<MMAPString, MmapStringFree> line(mmap_string_new(""));
  if (line == nullptr) return false;
  bool response_start = true;  // the next line begins a response (not the rest of one after a literal)
  while (true) {
    if (mailstream_read_line(stream, line.get()) == nullptr || line->len == 0) return false;
    const std::string_view text(line->str, line->len);
    raw.append(text);
    if (auto size = announced_literal(text)) {
      // Grown as the bytes arrive, so a wrong size cannot reserve memory
      // the connection never delivers.
      raw.reserve(raw.size() + std::min<std::size_t>(*size, std::size_t{64} << 20));
      std::size_t left = *size;
      while (left > 0) {
        const std::size_t at = raw.size();
        // Literals arrive in pieces of at most 1 MiB: one of 2.5 MiB grows the string by 1, 1 and
        // 0.5 MiB. The inner loop is needed because a read may return fewer bytes than asked for.
        const std::size_t piece = std::min<std::size_t>(left, std::size_t{1} << 20);
        raw.resize(at + piece);
        std::size_t got = 0;
        while (got < piece) {
          const ssize_t r = mailstream_read(stream, raw.data() + at + got, piece - got);
          if (r <= 0) return false;
          got += static_cast<std::size_t>(r);
        }
        left -= piece;
      }
      // The line after a literal continues the same response, so even if it begins like the tag it
      // must not end the answer.
      response_start = false;
      continue;
    }
    if (response_start && text.starts_with(tagged)) return true;
    response_start = true;
  }
}

// For tag 7, "* 3 FETCH (RFC822 {5}", CRLF, "hello)", CRLF, "7 OK done", CRLF gives offset 23 and
// length 5: 11 bytes up to the parenthesis, 8 for "RFC822 {", 1 digit and 3 for the brace and
// CRLF.
std::optional<LiteralSpan> plain_rfc822_literal(std::string_view raw, int tag, std::optional<std::uint32_t> uid) {
  std::string_view s = raw;
  std::size_t number = 0;
  if (!take(s, "* ") || !take_number(s, number) || !take(s, " FETCH (")) return std::nullopt;
  std::optional<LiteralSpan> literal;
  std::optional<std::size_t> carried_uid;
  for (bool first = true;; first = false) {
    if (take(s, ")\r\n")) break;
    // One blank separates items and none precedes the first. An empty list leaves the loop at once
    // and is refused below for want of a literal.
    if (!first && !take(s, " ")) return std::nullopt;
    if (take(s, "RFC822 {")) {
      std::size_t size = 0;
      // A second RFC822 item, an empty message or a size beyond the remaining bytes is refused, so
      // a returned span lies within raw.
      if (literal || !take_number(s, size) || !take(s, "}\r\n") || size == 0 || size > s.size())
        return std::nullopt;
      // The subtraction is valid because s is only ever shortened from the front and still points
      // into raw.
      literal = LiteralSpan{static_cast<std::size_t>(s.data() - raw.data()), size};
      s.remove_prefix(size);
    } else if (take(s, "FLAGS (")) {
      // Flags are atoms and backslash-atoms: no nesting, quoting or literals.
      const std::size_t close = s.find(')');
      if (close == std::string_view::npos) return std::nullopt;
      for (char c : s.substr(0, close))
        if (!(c == ' ' || c == '\\' || c == '$' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'))
          return std::nullopt;
      s.remove_prefix(close + 1);
    } else if (take(s, "UID ")) {
      std::size_t n = 0;
      if (carried_uid || !take_number(s, n)) return std::nullopt;
      carried_uid = n;
    } else {
      return std::nullopt;
    }
  }
  if (!literal || !take(s, fmt::format("{} OK ", tag))) return std::nullopt;
  // An answer without a UID item leaves carried_uid empty, which compares unequal to any requested
  // UID.
  if (uid && carried_uid != std::optional<std::size_t>(*uid)) return std::nullopt;
  // The tagged line is the answer's last line.
  const std::size_t eol = s.find("\r\n");
  if (eol == std::string_view::npos || eol + 2 != s.size()) return std::nullopt;
  // A lone CR or LF inside the status text also disqualifies the answer.
  if (s.substr(0, eol).find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return literal;
}

mailstream* replay_stream(std::string_view bytes) {
  auto* replay = new (std::nothrow) Replay{bytes, 0};
  if (replay == nullptr) return nullptr;
  mailstream_low* low = mailstream_low_new(replay, &kReplayDriver);
  if (low == nullptr) {
    delete replay;
    return nullptr;
  }
  mailstream* s = mailstream_new(low, 8192);
  if (s == nullptr) {
    // From here the low stream owns replay, so freeing it releases both through replay_free; only
    // the failure above needs a delete by hand.
    mailstream_low_free(low);
    return nullptr;
  }
  return s;
}

}  // namespace kvr::email::detail
