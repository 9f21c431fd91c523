// The trip-review narrative made final. The model's text streamed to the page
// as it came; what is kept in the answer is repaired here: a garbled text
// (cut years, glued trip numbers, broken headings) falls back to the template
// narrative with only the model's insight paragraph, and the summary figures
// always come from the trips themselves, never from the model.
#include "ai/plan/dispatch_helpers.h"

#include "ai/plan/presentation/answer_cleanup.h"
#include "ai/plan/presentation/presentation_helpers.h"
#include "ai/plan/structured_payload.h"
#include "util/text.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

namespace kvr::ai::plan {

namespace {

// Two decimals, correctly rounded, thousands separated by ",".
constexpr std::size_t npos = std::string_view::npos;

// The earliest position of any of `needles` in `text` from `from` on.
std::size_t find_earliest(std::string_view text, std::initializer_list<std::string_view> needles,
                          std::size_t from = 0) {
  std::size_t best = npos;
  for (auto n : needles) {
    const std::size_t p = text.find(n, from);
    if (p < best) best = p;
  }
  return best;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != npos; }

bool looks_garbled(std::string_view narrative) {
  if (contains(narrative, "行程览") && !contains(narrative, "行程概览")) return true;
  for (std::string_view marker : {"202年", "行程32026", "202605-", "💡 行程\n", "💡 行程\n\n"})
    if (contains(narrative, marker)) return true;
  return false;
}

// The model's insight paragraph spliced into the template narrative.
std::string splice_insight(std::string_view narrative, std::string_view template_narrative) {
  const std::size_t heading = find_earliest(narrative, {"💡 **行程洞察**", "💡 行程洞察", "**行程洞察**"});
  if (heading == npos) return std::string(template_narrative);
  const std::size_t line_end = narrative.find('\n', heading);
  std::string_view rest = line_end == npos ? std::string_view() : narrative.substr(line_end + 1);
  if (const std::size_t cut = rest.find("\n📑"); cut != npos) rest = rest.substr(0, cut);
  const std::string_view paragraph = util::text::trim(rest);
  if (paragraph.size() < 8) return std::string(template_narrative);
  const std::size_t p = find_earliest(template_narrative, {"\n💡 **行程洞察**", "\n💡 行程洞察"});
  if (p == npos) return fmt::format("{}\n\n💡 **行程洞察**\n\n{}", template_narrative, paragraph);
  std::size_t e = template_narrative.find("\n📑", p);
  if (e == npos) e = template_narrative.size();
  return fmt::format("{}\n💡 **行程洞察**\n\n{}{}", template_narrative.substr(0, p), paragraph,
                     template_narrative.substr(e));
}

std::string summary_block(const std::vector<TimelineItem>& trips) {
  std::int64_t tickets = 0;
  double amount = 0;
  for (const auto& t : trips) {
    tickets += t.total_tickets;
    if (t.total_amount) amount += *t.total_amount;
  }
  return fmt::format("📊 **概要信息**\n\n- 行程段数：{}\n- 票据张数：{}\n- 总金额：¥{}", trips.size(), tickets,
                     presentation::format_amount_with_commas(amount));
}

std::string replace_summary(std::string text, const std::vector<TimelineItem>& trips) {
  const std::size_t s = find_earliest(text, {"\n📊 **概要信息**", "\n**概要信息**", "📊 **概要信息**", "**概要信息**",
                                             "\n📊 概要信息", "📊 概要信息"});
  if (s == npos) return text;
  const std::size_t overview =
      find_earliest(text,
                    {"\n🗺️ **行程概览**", "\n**行程概览**", "\n🗺️ 行程概览", "🗺️ **行程概览**", "**行程概览**",
                     "🗺️ 行程概览", "\n🗺️ **行程概", "🗺️ **行程概"},
                    s);
  const std::size_t end = overview == npos ? text.size() : overview;
  std::string out = text.substr(0, s);
  if (!out.empty()) presentation::ensure_trailing_blank_line(out);
  out += summary_block(trips);
  if (end < text.size()) {
    presentation::ensure_trailing_blank_line(out);
    out.append(text, end);
  }
  return out;
}

// Drops every line "- 累计住宿：<something>" with its line feed: the model
// invents cumulative nights the summary must not show.
std::string drop_cumulative_nights(std::string_view text) {
  constexpr std::string_view prefix = "- 累计住宿：";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    const std::size_t line_end = nl == npos ? text.size() : nl;
    const std::string_view line = text.substr(pos, line_end - pos);
    const bool drop = line.starts_with(prefix) && line.size() > prefix.size();
    if (!drop) out.append(text.substr(pos, (nl == npos ? text.size() : nl + 1) - pos));
    pos = nl == npos ? text.size() : nl + 1;
  }
  return out;
}

std::string squeeze_blank_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;
  for (char c : text) {
    if (c == '\n') {
      ++run;
      continue;
    }
    out.append(run >= 3 ? 2 : run, '\n');
    run = 0;
    out += c;
  }
  out.append(run >= 3 ? 2 : run, '\n');
  return out;
}

}  // namespace

std::string finalize_trip_review(std::string_view narrative, std::string_view template_narrative,
                                 const std::vector<TimelineItem>& trips) {
  std::string base;
  if (narrative.empty())
    base = std::string(template_narrative);
  else if (template_narrative.empty() || !looks_garbled(narrative))
    base = std::string(narrative);
  else
    base = splice_insight(narrative, template_narrative);

  std::string text = presentation::repair_answer_headings(presentation::postprocess_llm_answer(base));
  if (!trips.empty()) text = replace_summary(std::move(text), trips);
  text = presentation::normalize_section_headings(text);
  text = drop_cumulative_nights(text);
  text = squeeze_blank_lines(text);
  return presentation::repair_answer_headings(text);
}

}  // namespace kvr::ai::plan
