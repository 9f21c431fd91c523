/*
 * Builds cleaned copies of a text by literal or by pattern replacement, leaving the input itself
 * alone. The literal form copies the stretches between hits, while both pattern forms compile
 * their pattern on each call and hand back a plain copy when that fails.
 */
#include "ai/plan/presentation/cleanup_text.h"

namespace kvr::ai::plan::presentation::cleanup {

std::string replace_literal(std::string_view text, std::string_view found, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(found); at != std::string_view::npos; at = text.find(found, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    // Resuming after the match keeps hits from overlapping: "aa" replaced by "b" turns "aaa" into
    // "ba".
    from = at + found.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string replace_pattern(std::string_view text, std::string_view pattern, std::string_view replacement) {
  auto re = util::Regex::compile(pattern);
  return re ? re->replace_all(text, replacement) : std::string(text);
}

std::string replace_pattern(std::string_view text, std::string_view pattern,
                            const std::function<std::string(const util::Match&)>& replace) {
  auto re = util::Regex::compile(pattern);
  return re ? re->replace_all(text, replace) : std::string(text);
}

}  // namespace kvr::ai::plan::presentation::cleanup
