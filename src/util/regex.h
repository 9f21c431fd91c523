// PCRE2 regular expressions with UTF + UCP (Unicode \d \s \w \b), JIT, and
// match/depth limits. Patterns are compiled once: use KVR_REGEX for a fixed
// pattern (a function-local static; a compile failure aborts the program with
// "<name> 正则表达式编译失败"), or Regex::compile for a pattern built at run time.
// `\u{XXXX}` and `\uXXXX` in a pattern mean the code point U+XXXX.
//
// A Regex is immutable after construction and may be used from any number of
// threads at once (match data is per thread). Offsets are byte offsets into
// the subject. A subject that is not valid UTF-8 is searched without failing;
// matches never cover its invalid bytes. A match that hits the match or depth
// limit counts as no match (and is logged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace kvr::util {

class Regex;

// One match: group 0 is the whole match; a group that did not take part is unset.
// It refers to the subject and its Regex, which must outlive it.
class Match {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  bool has(std::size_t group) const { return group < offsets_.size() && offsets_[group].first != npos; }
  // Byte offsets of a group (npos when unset).
  std::size_t start(std::size_t group = 0) const { return group < offsets_.size() ? offsets_[group].first : npos; }
  std::size_t end(std::size_t group = 0) const { return group < offsets_.size() ? offsets_[group].second : npos; }
  // The text of a group; empty when unset.
  std::string_view str(std::size_t group = 0) const;
  // The text of a named group; nullopt when the name is unknown or the group unset.
  std::optional<std::string_view> named(std::string_view name) const;
  // Number of groups including group 0.
  std::size_t size() const { return offsets_.size(); }

 private:
  friend class Regex;
  const Regex* re_ = nullptr;
  std::string_view subject_;
  std::vector<std::pair<std::size_t, std::size_t>> offsets_;
};

class Regex {
 public:
  struct Options {
    bool case_insensitive = false;
    bool multiline = false;  // ^ and $ at line breaks
    bool dot_all = false;    // . matches a line break
    bool extended = false;   // blanks and # comments ignored
  };

  // Compiles a pattern; the error names the position and PCRE2's reason.
  static std::expected<Regex, std::string> compile(std::string_view pattern, Options options);
  static std::expected<Regex, std::string> compile(std::string_view pattern) { return compile(pattern, Options{}); }
  // Compiles a fixed pattern; aborts the program with "<name> 正则表达式编译失败"
  // (followed by ": " and PCRE2's reason) when it does not compile.
  Regex(std::string_view name, std::string_view pattern, Options options);
  Regex(std::string_view name, std::string_view pattern) : Regex(name, pattern, Options{}) {}
  // The same with the whole failure text given (e.g. "SQL关键字 编译失败").
  struct FailureText {
    std::string_view text;
  };
  Regex(FailureText failure, std::string_view pattern, Options options);

  Regex(Regex&& o) noexcept;
  Regex& operator=(Regex&& o) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  bool is_match(std::string_view subject) const;
  // The first match starting at or after byte offset `from`.
  std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
  // Every non-overlapping match, left to right (an empty match right after
  // the previous match is skipped).
  std::vector<Match> find_all(std::string_view subject) const;
  // Calls `visit` for each match of find_all; stops when it returns false.
  void for_each(std::string_view subject, const std::function<bool(const Match&)>& visit) const;
  // Replaces every match. In `replacement`, $N / ${N} is group N, $name /
  // ${name} a named group ($name takes the longest run of letters, digits and
  // '_'), $$ a dollar sign; an unknown or unset group is empty.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // Same, with the replacement text computed per match.
  std::string replace_all(std::string_view subject, const std::function<std::string(const Match&)>& replace) const;
  // The pieces between matches (n matches give n + 1 pieces, empty ones kept).
  std::vector<std::string_view> split(std::string_view subject) const;

  // Number of capturing groups (without group 0).
  std::size_t group_count() const;
  // Number of a named group, or nullopt.
  std::optional<std::size_t> group_index(std::string_view name) const;

  // Rewrites `\u{XXXX}` and `\uXXXX` to PCRE2's `\x{XXXX}` (escaped backslashes kept).
  static std::string convert_pattern(std::string_view pattern);

 private:
  Regex() = default;
  // Runs one match at `from`; false when there is none (or a limit was hit).
  bool match_at(std::string_view subject, std::size_t from, std::uint32_t flags, Match& out) const;

  pcre2_real_code_8* code_ = nullptr;
  std::size_t groups_ = 0;
};

}  // namespace kvr::util

// A fixed pattern compiled once on first use: `KVR_REGEX(kDateRe, R"(\d{4})").is_match(s)`.
#define KVR_REGEX(name, pattern)                                         \
  ([]() -> const ::kvr::util::Regex& {                                   \
    static const ::kvr::util::Regex kvr_regex_instance(#name, pattern); \
    return kvr_regex_instance;                                           \
  }())

// The same with options and the whole failure text:
// `KVR_REGEX_EX("SQL关键字 编译失败", R"(\bselect\b)", {.case_insensitive = true})`.
#define KVR_REGEX_EX(failure_text, pattern, ...)                                                               \
  ([]() -> const ::kvr::util::Regex& {                                                                         \
    static const ::kvr::util::Regex kvr_regex_instance(::kvr::util::Regex::FailureText{failure_text}, pattern, \
                                                       ::kvr::util::Regex::Options __VA_ARGS__);               \
    return kvr_regex_instance;                                                                                 \
  }())
