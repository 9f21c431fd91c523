/*
 * Finds a ticket's refund or change mark in three passes over the text: fixed keywords, then a
 * labelled flag, then a plain mention of a refund. A pass runs when the earlier ones found
 * nothing, so the more specific evidence wins.
 */
#include "baidu_ocr/train_refund_status.h"

#include "util/text.h"

#include <array>

namespace kvr::baidu_ocr {
namespace {

using util::text::trim;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Lower-casing serves the comparison alone; an unrecognised value is returned in its original
// case.
std::string normalize_refund_flag(std::string_view value) {
  const std::string lower = util::text::to_lower(value);
  if (lower == "1" || lower == "yes" || lower == "true") return "已退票";
  if (lower == "0" || lower == "false" || contains(value, "非退票") || contains(value, "不退票")) return "正常";
  return std::string(value);
}

// The visitor returns true to stop. The bound includes text.size(), so a text ending in a newline
// still yields a last, empty line.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (visit(trim(line))) return;
    if (end == std::string_view::npos) return;
    at = end + 1;
  }
}

}  // namespace

std::optional<std::string> detect_train_refund_status(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 6> kKeywords = {"差额退票", "始发改签", "全额退票",
                                                                 "改签票",   "已退票",   "改签"};
  // List order decides, not position in the text. The longer words must precede 改签, which is part
  // of 始发改签 and 改签票 and would otherwise hide them.
  for (std::string_view k : kKeywords)
    if (contains(text, k)) return std::string(k);

  std::optional<std::string> status;
  for_each_line(text, [&](std::string_view line) {
    std::size_t at = line.find("退票标识");
    if (at == std::string_view::npos) return false;
    std::string_view rest = util::text::trim_start(line.substr(at + std::string_view("退票标识").size()));
    // Either colon is accepted, so "退票标识：1" gives 已退票; a label without one lets the search go on
    // to later lines.
    if (rest.starts_with(":"))
      rest.remove_prefix(1);
    else if (rest.starts_with("："))
      rest.remove_prefix(std::string_view("：").size());
    else
      return false;
    rest = trim(rest);
    if (rest.empty()) return false;
    status = normalize_refund_flag(rest);
    return true;
  });
  if (status) return status;

  for_each_line(text, [&](std::string_view line) {
    if (line.empty()) return false;
    // One such word rules out the whole line, so "退票费: 10" does not count as a refund.
    for (std::string_view skip : {"退票费", "退票手续费", "非退票", "不退票"})
      if (contains(line, skip)) return false;
    if (contains(line, "退票")) {
      status = "退票";
      return true;
    }
    return false;
  });
  return status;
}

}  // namespace kvr::baidu_ocr
