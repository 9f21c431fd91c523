/*
 * Renders strings, optional strings and optional lists as quoted, escaped text, with each form
 * built on the same quoting function.
 */
#include "util/debug_text.h"

#include <fmt/format.h>

namespace kvr::util {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // The test works on single bytes, which leaves UTF-8 intact: the bytes of a multi-byte
        // character are all 0x80 or above.
        if (c < 0x20 || c == 0x7f)
          append_control_escape(out, c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

void append_control_escape(std::string& out, unsigned code) {
  switch (code) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default: out += fmt::format("\\u{{{:x}}}", code);
  }
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : std::string("None");
}

std::string debug_optional_list(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted((*list)[i]);
  }
  return out + "])";
}

}  // namespace kvr::util
