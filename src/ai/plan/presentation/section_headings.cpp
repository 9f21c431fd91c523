// The three section headings of a trip-review answer and their repair.
#include "ai/plan/presentation/answer_cleanup.h"
#include "ai/plan/presentation/cleanup_text.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace kvr::ai::plan::presentation {

namespace {

// Rewrites loosely typed section titles in an answer into one canonical form, an emoji and a bold
// title on a line of its own. A constant table gives each section's emoji, title and accepted
// spellings, and a pattern built from each spelling drives the rewrite, with every pass working on
// the output of the one before. A second entry point mends garbled headings by literal replacement
// and then hands over to the year and total repair.
struct Section {
  std::string_view emoji;
  std::string_view title;
  std::vector<std::string_view> accepted;  // the canonical title first
};

// Built on the first call and shared afterwards; callers that need another order sort a copy.
const std::array<Section, 3>& sections() {
  static const std::array<Section, 3> table{{
      {"📊", "概要信息", {"概要信息"}},
      {"🗺️", "行程概览", {"行程概览", "行程概"}},
      {"💡", "行程洞察", {"行程洞察"}},
  }};
  return table;
}

// Literal repairs of headings models garble often, in this order: a row may
// mend a text before a later, shorter row could see it.
constexpr std::pair<std::string_view, std::string_view> kHeadingRepairs[] = {
    {"🗺️ 行程览", "🗺️ **行程概览**"}, {"**行程览**", "**行程概览**"},
    {"行程览\n", "🗺️ **行程概览**\n"},  {"💡 行程洞察", "💡 **行程洞察**"},
    {"💡 **行程**\n", "💡 **行程洞察**\n"}, {"💡 行程\n", "💡 **行程洞察**\n"},
    {"📊 信息", "📊 **概要信息**"},     {"**信息**", "**概要信息**"},
};

// A prefix that begins with this bullet is dropped whole, along with whatever follows it before
// the title.
constexpr std::string_view kStayBullet = "- 累计住宿：";

// \Q...\E keeps every character of a literal as itself.
std::string quoted(std::string_view literal) { return fmt::format("\\Q{}\\E", literal); }

// The rest of longer accepted titles that start with `title`: after a
// shorter title that text must not follow.
std::string guard_for(const Section& section, std::string_view title) {
  // For "行程概" the tail is "览", so the guard stops the short title from matching inside "行程概览" and
  // leaving "览" behind as body text.
  std::vector<std::string> tails;
  for (std::string_view longer : section.accepted)
    if (longer.size() > title.size() && longer.starts_with(title)) tails.push_back(quoted(longer.substr(title.size())));
  // An empty lookahead `(?!)` can never succeed, so a title without longer variants must get no
  // guard at all.
  if (tails.empty()) return {};
  return fmt::format("(?!{})", fmt::join(tails, "|"));
}

std::string heading_of(const Section& section) { return fmt::format("{} **{}**", section.emoji, section.title); }

std::string rewrite_match(const Section& section, const util::Match& m) {
  std::string_view prefix = util::text::trim(m.str(1));
  // The pattern consumes one emoji itself; a doubled one leaves its first copy at the end of the
  // prefix, and it is cut here.
  if (prefix.ends_with(section.emoji)) prefix = util::text::trim_end(prefix.substr(0, prefix.size() - section.emoji.size()));
  const bool stay_bullet_dropped = prefix.starts_with(kStayBullet);
  if (stay_bullet_dropped) prefix = {};
  const std::string_view rest = util::text::trim(m.str(2));
  const std::string heading = heading_of(section);
  // The match starts at a line start, so this line feed leaves an empty line where the bullet
  // stood.
  const std::string_view lead = stay_bullet_dropped ? "\n" : "";
  // "A 概要信息: B" gives "A", the heading and "B" as three paragraphs.
  if (!prefix.empty() && !rest.empty()) return fmt::format("{}\n\n{}\n\n{}", prefix, heading, rest);
  if (!prefix.empty()) return fmt::format("{}\n\n{}", prefix, heading);
  if (!rest.empty()) return fmt::format("{}{}\n\n{}", lead, heading, rest);
  return fmt::format("{}{}", lead, heading);
}

}  // namespace

std::string normalize_section_headings(std::string_view text) {
  std::string s(text);
  for (const Section& section : sections()) {
    std::vector<std::string_view> titles = section.accepted;
    // Longer spellings run first, measured in bytes.
    std::stable_sort(titles.begin(), titles.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    for (std::string_view title : titles) {
      // `[^\n|]` keeps titles behind a table pipe untouched. `\s*` also crosses line ends, so
      // group 2 may be the next text line, which then ends up exactly one blank line below the
      // heading.
      const std::string pattern = fmt::format(R"((?m)^([^\n|]*?)(?:{})?\s*(?:\*\*)?{}{}(?:\*\*)?\s*[:：]?\s*(.*)$)",
                                              quoted(section.emoji), quoted(title), guard_for(section, title));
      s = cleanup::replace_pattern(s, pattern, [&](const util::Match& m) { return rewrite_match(section, m); });
    }
  }
  return s;
}

// Adds just the missing line feeds: "a" gains two, "a\n" one, and empty text stays empty.
void ensure_trailing_blank_line(std::string& text) {
  if (text.empty() || text.ends_with("\n\n")) return;
  text += text.ends_with('\n') ? "\n" : "\n\n";
}

std::string repair_answer_headings(std::string_view text, std::string_view plan_period) {
  std::string s(text);
  // "🗺️ 行程览\n" shows why the order matters: the first row mends it, while the third row applied
  // first would add a second emoji.
  for (const auto& [found, replacement] : kHeadingRepairs) s = cleanup::replace_literal(s, found, replacement);
  // The year is worked out from the untouched input, not from the mended copy.
  s = cleanup::repair_cut_year_and_total(s, completed_cut_year(text, plan_period));
  return s;
}

}  // namespace kvr::ai::plan::presentation
