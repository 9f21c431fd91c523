/*
 * Turns a question into an ordered list of search words without repeats. The words are gathered in
 * three passes, the destination place, Han runs and ASCII runs, a Han or ASCII word being added
 * only if the list lacks it, and one sort at the end sets the order.
 */
#include "ai/data_retrieval/question_keywords.h"

#include "ai/query/router.h"
#include "util/regex.h"

#include <algorithm>
#include <array>

namespace kvr::ai::data_retrieval {

namespace {

// Compared with a whole run only: 上次去北京 is a single run and passes, its filler characters
// included.
constexpr std::array<std::string_view, 16> kFillers{"最近", "一次", "什么", "时候", "上次", "何时", "查询", "请问",
                                                    "基于", "现有", "票据", "数据", "有没有", "什么时候", "最近一次",
                                                    "最后一次"};

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// The question-understanding area owns the destination pattern; retrieval
// asks it, so the two never disagree.
std::optional<std::string> destination_place(std::string_view question) {
  return query::extract_destination_place(question);
}

std::vector<std::string> extract_question_keywords(std::string_view question) {
  std::vector<std::string> out;
  if (auto place = destination_place(question)) out.push_back(std::move(*place));

  if (auto han = util::Regex::compile(R"([\p{Han}]{2,20})")) {
    for (const auto& m : han->find_all(question)) {
      const std::string_view word = m.str();
      if (std::find(kFillers.begin(), kFillers.end(), word) != kFillers.end()) continue;
      if (!contains(out, word)) out.emplace_back(word);
    }
  }

  // Walks bytes, not characters: the bytes of a multi-byte UTF-8 character lie above the ASCII
  // range, so G123次 yields G123.
  for (std::size_t i = 0; i < question.size();) {
    if (!is_ascii_alnum(question[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < question.size() && is_ascii_alnum(question[j])) ++j;
    const std::string_view run = question.substr(i, j - i);
    if (run.size() >= 2 && !contains(out, run)) out.emplace_back(run);
    i = j;
  }

  // Stability keeps the place ahead of a later word of equal length; 北京 (6 bytes) goes before G123
  // (4).
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace kvr::ai::data_retrieval
