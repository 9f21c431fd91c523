// Byte-to-text codecs. Bytes travel in std::string / std::string_view.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kvr::util {

// Base64, RFC 4648 standard alphabet with '=' padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// Strict decoding: length a multiple of 4, only the alphabet, padding only at
// the end, unused bits zero. Blanks are not skipped.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// Z85 (ZeroMQ RFC 32): 4 bytes to 5 characters; the input length must be a
// multiple of 4 (encode) / 5 (decode).
std::expected<std::string, std::string> z85_encode(std::string_view bytes);
std::expected<std::string, std::string> z85_decode(std::string_view text);

// Lower-case hexadecimal.
std::string hex_encode(std::string_view bytes);

// The value of one hexadecimal digit (either case); -1 for any other character.
int hex_digit_value(char c);

// Percent-decoding (a URL path, an RFC 2231 parameter value): "%" and two
// hex digits become that byte, any NUL included; a "%" not followed by two
// hex digits stays.
std::string percent_decode(std::string_view s);

}  // namespace kvr::util
