/*
 * Encodes names and values for form bodies; the client also uses the same encoding for keys and
 * tokens in URL queries.
 */
#include "baidu_ocr/form.h"

namespace kvr::baidu_ocr {

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() + value.size() / 2);
  // The byte must be unsigned: 0xE4 gives indexes 14 and 4, hence "%E4", while a signed char could
  // index before the table.
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string encode_form(const FormPairs& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Separators go before every pair but the first, so an empty list gives an empty body.
    if (i) out.push_back('&');
    out += percent_encode(pairs[i].first);
    out.push_back('=');
    out += percent_encode(pairs[i].second);
  }
  return out;
}

}  // namespace kvr::baidu_ocr
