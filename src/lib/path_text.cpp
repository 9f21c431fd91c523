/*
 * Decodes the path one code point at a time, so escaping is decided on whole characters and
 * well-formed printable text is copied through byte for byte.
 */
#include "lib/path_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace kvr::lib {

std::string quoted_path(const std::filesystem::path& p) {
  const std::string_view s = p.native();
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const auto cp = util::utf8::decode(s, i);
    if (!cp) {
      // The loop relies on decode moving i forward on failure too; a skipped byte 0xFF is written
      // as \xff.
      for (std::size_t k = at; k < i; ++k) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[k]));
      continue;
    }
    switch (*cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (*cp < 0x20 || (*cp >= 0x7F && *cp < 0xA0))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        else
          out.append(s.substr(at, i - at));
    }
  }
  out += '"';
  return out;
}

}  // namespace kvr::lib
