#include "ai/rag_engine/amount_text.h"

#include "util/number.h"

#include <string>

namespace kvr::ai::rag_engine {

std::optional<double> parse_amount_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != ',') s.push_back(c);
  // Decimal notation only: from_chars would also take "inf" and "nan".
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E')) return std::nullopt;
  return util::parse_decimal(s);
}

}  // namespace kvr::ai::rag_engine
