#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.h"

#include "logger/logger.h"

#include <pcre2.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kvr::util {

namespace {

// Limits that keep a pathological subject from running away: PCRE2's
// backtracking steps and nesting depth.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;

// Built once on first use and then shared by all threads, which works because matching only reads
// it.
pcre2_match_context* match_context() {
  static pcre2_match_context* ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_depth_limit(c, kDepthLimit);
    return c;
  }();
  return ctx;
}

// Match data of this thread, grown to the largest group count met so far.
pcre2_match_data* thread_match_data(std::size_t pairs) {
  struct Holder {
    pcre2_match_data* data = nullptr;
    std::size_t pairs = 0;
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder h;
  // The block is replaced when a pattern needs more pairs and otherwise reused, so the next match
  // on this thread overwrites its contents. Results must be copied out before then.
  if (h.pairs < pairs) {
    pcre2_match_data_free(h.data);
    h.data = pcre2_match_data_create(static_cast<std::uint32_t>(pairs), nullptr);
    h.pairs = pairs;
  }
  return h.data;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Gives the byte length of the character at i, which must be inside s. C3 A9 gives 2, but C3
// followed by "a" gives 1, and so does a stray continuation byte.
std::size_t char_len(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // Never step into the middle of the next character of an invalid sequence.
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return k;
  }
  return n;
}

bool is_word(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string_view Match::str(std::size_t group) const {
  if (!has(group)) return {};
  return subject_.substr(offsets_[group].first, offsets_[group].second - offsets_[group].first);
}

std::optional<std::string_view> Match::named(std::string_view name) const {
  if (re_ == nullptr) return std::nullopt;
  auto g = re_->group_index(name);
  if (!g || !has(*g)) return std::nullopt;
  return str(*g);
}

std::string Regex::convert_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    // A lone backslash at the very end is copied too, which leaves the complaint to the PCRE2
    // compiler.
    if (p[i] != '\\' || i + 1 >= p.size()) {
      out.push_back(p[i]);
      continue;
    }
    if (p[i + 1] == 'u') {
      if (i + 2 < p.size() && p[i + 2] == '{') {
        std::size_t j = i + 3;
        while (j < p.size() && is_hex(p[j])) ++j;
        if (j < p.size() && p[j] == '}' && j > i + 3) {
          out += "\\x{";
          out.append(p.substr(i + 3, j - i - 3));
          out += '}';
          i = j;
          continue;
        }
      } else if (i + 6 <= p.size() && is_hex(p[i + 2]) && is_hex(p[i + 3]) && is_hex(p[i + 4]) &&
                 is_hex(p[i + 5])) {
        out += "\\x{";
        out.append(p.substr(i + 2, 4));
        out += '}';
        i += 5;
        continue;
      }
    }
    // Any other escape (an escaped backslash included) is copied whole.
    out.push_back(p[i]);
    out.push_back(p[i + 1]);
    ++i;
  }
  return out;
}

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, Options options) {
  const std::string converted = convert_pattern(pattern);
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.case_insensitive) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dot_all) flags |= PCRE2_DOTALL;
  if (options.extended) flags |= PCRE2_EXTENDED;
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(converted.data()), converted.size(), flags, &code,
                                 &offset, nullptr);
  if (re == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(code, msg, sizeof msg);
    return std::unexpected(fmt::format("offset {}: {}", offset, reinterpret_cast<const char*>(msg)));
  }
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // without JIT support the interpreter runs
  Regex r;
  r.code_ = re;
  std::uint32_t count = 0;
  pcre2_pattern_info(re, PCRE2_INFO_CAPTURECOUNT, &count);
  r.groups_ = count;
  return r;
}

Regex::Regex(std::string_view name, std::string_view pattern, Options options)
    : Regex(FailureText{fmt::format("{} 正则表达式编译失败", name)}, pattern, options) {}

// Goes through compile and moves the result in, so both ways of building a Regex share one path.
// The failure is logged and also printed to stderr before the abort.
Regex::Regex(FailureText failure, std::string_view pattern, Options options) {
  auto r = compile(pattern, options);
  if (!r) {
    const std::string text = fmt::format("{}: {}", failure.text, r.error());
    logger::error(text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
  }
  *this = std::move(*r);
}

// The source is left with null code: it may be destroyed or assigned to, but must not be searched
// with.
Regex::Regex(Regex&& o) noexcept : code_(std::exchange(o.code_, nullptr)), groups_(o.groups_) {}

Regex& Regex::operator=(Regex&& o) noexcept {
  // Without this check a self-move would free the code and then keep the dangling pointer.
  if (this != &o) {
    pcre2_code_free(code_);
    code_ = std::exchange(o.code_, nullptr);
    groups_ = o.groups_;
  }
  return *this;
}

Regex::~Regex() { pcre2_code_free(code_); }

std::size_t Regex::group_count() const { return groups_; }

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  // PCRE2 wants a null-terminated name, which a string_view does not promise.
  const std::string n(name);
  const int g = pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  if (g < 0) return std::nullopt;
  return static_cast<std::size_t>(g);
}

// Passes the whole subject along with the start offset, rather than a cut-off tail, so lookbehind
// and \b still see the text before `from` and the offsets need no correction.
bool Regex::match_at(std::string_view subject, std::size_t from, std::uint32_t flags, Match& out) const {
  pcre2_match_data* md = thread_match_data(groups_ + 1);
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(code_, s, subject.size(), from, flags, md, match_context());
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The JIT's small stack ran out: the interpreter has the heap.
    rc = pcre2_match(code_, s, subject.size(), from, flags | PCRE2_NO_JIT, md, match_context());
  }
  if (rc < 0) {
    // No match is the ordinary outcome and stays silent; other errors, such as a limit that was
    // hit, are logged but look the same to the caller.
    if (rc != PCRE2_ERROR_NOMATCH) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(rc, msg, sizeof msg);
      logger::warn(fmt::format("正则匹配中止: {}", reinterpret_cast<const char*>(msg)));
    }
    return false;
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  out.re_ = this;
  out.subject_ = subject;
  out.offsets_.assign(groups_ + 1, {Match::npos, Match::npos});
  // rc is one more than the highest group that took part. For (a)|(b)|(c) on "b" it is 3: group 1
  // is marked unset by PCRE2, and group 3 lies beyond rc and keeps the npos from the line above.
  for (std::size_t g = 0; g <= groups_ && g < static_cast<std::size_t>(rc); ++g) {
    if (ov[2 * g] != PCRE2_UNSET) out.offsets_[g] = {ov[2 * g], ov[2 * g + 1]};
  }
  return true;
}

bool Regex::is_match(std::string_view subject) const { return find(subject).has_value(); }

std::optional<Match> Regex::find(std::string_view subject, std::size_t from) const {
  // An offset equal to the size is allowed, because an empty match can still be found at the end.
  if (from > subject.size()) return std::nullopt;
  Match m;
  if (!match_at(subject, from, 0, m)) return std::nullopt;
  return m;
}

// Each round searches from the end of the last match, and empty matches need extra steps to make
// progress. With a* on "ba", the empty match at 0 is reported and the search moves to 1; "a" at 1
// to 2 is reported; the empty match at 2 touches it and ends the walk.
void Regex::for_each(std::string_view subject, const std::function<bool(const Match&)>& visit) const {
  std::size_t from = 0;
  std::size_t last_end = Match::npos;  // end of the previous reported match
  while (from <= subject.size()) {
    Match m;
    if (!match_at(subject, from, 0, m)) return;
    if (m.start() == m.end() && m.start() == last_end) {
      // An empty match touching the previous match: move one character on.
      if (m.start() >= subject.size()) return;
      // Moves by a whole character, so that the next search does not start inside a UTF-8
      // sequence.
      from = m.start() + char_len(subject, m.start());
      last_end = Match::npos;
      continue;
    }
    if (!visit(m)) return;
    last_end = m.end();
    // After an empty match at the very end, size + 1 makes the loop condition fail; size alone
    // would search the same place again.
    from = m.end() > m.start() ? m.end() : (m.end() < subject.size() ? m.end() + char_len(subject, m.end())
                                                                      : subject.size() + 1);
  }
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> all;
  for_each(subject, [&](const Match& m) {
    all.push_back(m);
    return true;
  });
  return all;
}

std::string Regex::replace_all(std::string_view subject, const std::function<std::string(const Match&)>& replace) const {
  std::string out;
  std::size_t copied = 0;
  for_each(subject, [&](const Match& m) {
    // `copied` marks how far the subject has been used: first the gap before the match is taken
    // over, then the replacement. Without a match the append after the loop returns the subject
    // unchanged.
    out.append(subject.substr(copied, m.start() - copied));
    out += replace(m);
    copied = m.end();
    return true;
  });
  out.append(subject.substr(copied));
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all(subject, [&](const Match& m) {
    std::string out;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      if (replacement[i] != '$' || i + 1 >= replacement.size()) {
        out.push_back(replacement[i]);
        continue;
      }
      if (replacement[i + 1] == '$') {
        out.push_back('$');
        ++i;
        continue;
      }
      std::string_view ref;
      std::size_t next;
      if (replacement[i + 1] == '{') {
        const std::size_t close = replacement.find('}', i + 2);
        if (close == std::string_view::npos) {
          out.push_back('$');
          // A "${" without a closing brace is plain text: the dollar sign goes out here and the
          // brace follows in the next round.
          continue;
        }
        ref = replacement.substr(i + 2, close - i - 2);
        next = close + 1;
      } else {
        // The longest run of word characters is the name, so $1st asks for a group called "1st"
        // and not for group 1; ${1}st separates them.
        std::size_t j = i + 1;
        while (j < replacement.size() && is_word(replacement[j])) ++j;
        if (j == i + 1) {
          out.push_back('$');
          continue;
        }
        ref = replacement.substr(i + 1, j - i - 1);
        next = j;
      }
      std::optional<std::size_t> group;
      if (!ref.empty() && ref.find_first_not_of("0123456789") == std::string_view::npos) {
        // A number too large for strtoull comes back as its maximum, which has() refuses as out of
        // range, so the reference yields nothing.
        group = static_cast<std::size_t>(std::strtoull(std::string(ref).c_str(), nullptr, 10));
      } else {
        group = group_index(ref);
      }
      if (group && m.has(*group)) out += m.str(*group);
      // `next` is the first character after the reference; the loop's ++i makes up for the one
      // subtracted.
      i = next - 1;
    }
    return out;
  });
}

// The pieces are views into the subject and are valid while its text lives. Splitting "a,b," at
// "," gives "a", "b" and "", the last from the push after the loop, which runs even when nothing
// matched.
std::vector<std::string_view> Regex::split(std::string_view subject) const {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for_each(subject, [&](const Match& m) {
    pieces.push_back(subject.substr(from, m.start() - from));
    from = m.end();
    return true;
  });
  pieces.push_back(subject.substr(from));
  return pieces;
}

}  // namespace kvr::util
