// The two walks over a parsed mail: find_text_body (the first text/plain or
// text/html part in document order) and collect_attachments (pre-order; a
// part is an attachment by its Content-Disposition only).
#include "email/mime_parts.h"

#include "email/encoded_words.h"

#include "util/codec.h"
#include "util/text.h"

#include <gmime/gmime.h>

#include <array>
#include <charconv>
#include <map>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace kvr::email {
namespace {

GMimeParserOptions* parser_options() {
  static GMimeParserOptions* options = [] {
    g_mime_init();
    GMimeParserOptions* o = g_mime_parser_options_new();
    static const char* fallback[] = {"UTF-8", "GB18030", nullptr};
    g_mime_parser_options_set_fallback_charsets(o, fallback);
    g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    return o;
  }();
  return options;
}

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

std::string take_gchar(char* s) {
  if (s == nullptr) return {};
  std::string out(s);
  g_free(s);
  return out;
}

// Raw 8-bit header text that is not UTF-8 is read as GB18030 (the common
// case for Chinese mail), then RFC 2047 words are decoded (by our own
// decoder: GMime's loses the words after a padded base64 word).
std::string decode_value(std::string_view raw) {
  std::string text(raw);
  if (!util::text::is_valid_utf8(text)) {
    gsize written = 0;
    char* converted = g_convert(text.data(), static_cast<gssize>(text.size()), "UTF-8", "GB18030", nullptr, &written,
                                nullptr);
    text = converted ? std::string(converted, written) : util::text::to_valid_utf8(text);
    g_free(converted);
  }
  std::string decoded = decode_encoded_words(text);
  if (!util::text::is_valid_utf8(decoded)) decoded = util::text::to_valid_utf8(decoded);
  return decoded;
}
std::string decode_value(const char* value) { return value ? decode_value(std::string_view(value)) : std::string(); }

// The header fields of a message text up to its first empty line, unfolded,
// in header order (GMime's own list leaves the Content-* fields to the part).
std::vector<HeaderField> split_headers(std::string_view raw) {
  std::vector<HeaderField> out;
  std::string name, value;
  bool open = false;
  auto flush = [&] {
    if (!open) return;
    // A value that starts on a continuation line has the fold's blank in front.
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    out.push_back({name, decode_value(v)});
    open = false;
  };
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t eol = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? raw.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (open) value.append(line);
      continue;
    }
    flush();
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    name.assign(line.substr(0, colon));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    value.assign(v);
    open = true;
  }
  flush();
  return out;
}

GPtr<GMimeMessage> construct(std::string_view raw) {
  parser_options();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), parser_options()));
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string mime_type(GMimeObject* object) {
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  if (ct == nullptr) return "text/plain";
  return ascii_lower(take_gchar(g_mime_content_type_get_mime_type(ct)));
}

// The transfer-decoded bytes of a leaf part. Base64 (nearly every
// attachment) is decoded by GMime's own decoder on large pieces straight into
// the result: GMime's filter stream gives the same bytes, several times slower.
std::string decoded_bytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  if (g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
    GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
    g_mime_stream_reset(raw);
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_BASE64);
    std::string out;
    if (const gint64 length = g_mime_stream_length(raw); length > 0)
      out.reserve(static_cast<std::size_t>(length) / 4 * 3 + 3);
    std::array<char, 65536> buffer;
    std::size_t used = 0;
    while (true) {
      const gssize n = g_mime_stream_read(raw, buffer.data(), buffer.size());
      if (n <= 0) break;
      out.resize(used + g_mime_encoding_outlen(&state, static_cast<std::size_t>(n)));
      used += g_mime_encoding_step(&state, buffer.data(), static_cast<std::size_t>(n), out.data() + used);
    }
    out.resize(used + g_mime_encoding_outlen(&state, 0) + 4);
    used += g_mime_encoding_flush(&state, nullptr, 0, out.data() + used);
    out.resize(used);
    g_mime_stream_reset(raw);
    return out;
  }
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, mem.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// GMime's base64 decoder skips what it does not understand; a body holding
// anything but the alphabet, '=' padding at the end and line breaks is broken.
// The raw body is read in pieces straight from the part's stream, checked and
// decoded in the same pass (a large attachment is neither copied first nor
// looked at twice). Only the paddings of the standard form ("x=", "xy==" in
// the last group) are decoded here; any other accepted body ("x===", "====")
// is left to GMime's decoder, whose bytes it has always had.
std::expected<std::string, std::string> attachment_bytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (g_mime_part_get_content_encoding(part) != GMIME_CONTENT_ENCODING_BASE64 || content == nullptr)
    return decoded_bytes(part);
  enum : unsigned char { kSkip = 64, kPad = 65, kOther = 66 };
  static const auto kValue = [] {
    std::array<unsigned char, 256> t;
    t.fill(kOther);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char v = 0; v < 64; ++v) t[static_cast<unsigned char>(alphabet[v])] = v;
    t['='] = kPad;
    t['\r'] = t['\n'] = t[' '] = t['\t'] = kSkip;
    return t;
  }();
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  g_mime_stream_reset(raw);
  std::string out;
  if (const gint64 length = g_mime_stream_length(raw); length > 0)
    out.reserve(static_cast<std::size_t>(length) / 4 * 3 + 3);
  std::uint32_t group = 0;  // the bits of the group being read
  int have = 0;             // its characters so far
  std::size_t count = 0;    // characters that are not blanks
  std::size_t pads = 0;
  bool broken = false;
  std::array<unsigned char, 65536> buffer;
  while (!broken) {
    const gssize n = g_mime_stream_read(raw, reinterpret_cast<char*>(buffer.data()), buffer.size());
    if (n <= 0) break;
    const unsigned char* p = buffer.data();
    const unsigned char* end = p + n;
    while (p < end) {
      // Whole groups of four alphabet characters, the common case.
      if (have == 0 && pads == 0 && end - p >= 4) {
        const unsigned a = kValue[p[0]], b = kValue[p[1]], c = kValue[p[2]], d = kValue[p[3]];
        if (((a | b | c | d) & 0xC0u) == 0) {
          const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
          const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
          out.append(bytes, 3);
          count += 4;
          p += 4;
          continue;
        }
      }
      const unsigned char v = kValue[*p++];
      if (v == kSkip) continue;
      ++count;
      if (v == kPad) {
        ++pads;
      } else if (v == kOther || pads != 0) {
        broken = true;
        break;
      } else {
        group = group << 6 | v;
        if (++have == 4) {
          const char bytes[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8),
                                 static_cast<char>(group)};
          out.append(bytes, 3);
          have = 0;
          group = 0;
        }
      }
    }
  }
  g_mime_stream_reset(raw);
  if (broken) return std::unexpected("base64 内容无效");
  if (count % 4 != 0) return std::unexpected("base64 内容长度无效");
  if (g_mime_data_wrapper_get_encoding(content) != GMIME_CONTENT_ENCODING_BASE64) return decoded_bytes(part);
  if (pads == 0) return out;
  if (pads == 1 && have == 3) {
    const char bytes[2] = {static_cast<char>(group >> 10), static_cast<char>(group >> 2)};
    out.append(bytes, 2);
    return out;
  }
  if (pads == 2 && have == 2) {
    out.push_back(static_cast<char>(group >> 4));
    return out;
  }
  return decoded_bytes(part);
}

// The undecoded value of the part's first header `name` (ASCII case
// ignored), or nullptr. GMime's own header value has its encoded words
// decoded already, by its decoder.
const char* raw_header_value(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const int n = list ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    if (h && ::strcasecmp(g_mime_header_get_name(h), name) == 0) return g_mime_header_get_raw_value(h);
  }
  return nullptr;
}

// Calls `each(attribute, value)` for the parameters of a raw header value
// in order: folds removed, the attribute lower-cased, a quoted value's quotes
// and backslash escapes undone, nothing decoded. Stops at the first
// parameter without '=', or when `each` answers false.
template <class Each>
void for_each_raw_parameter(std::string_view raw, Each each) {
  std::string text;
  for (char c : raw)
    if (c != '\r' && c != '\n') text += c;
  std::size_t i = 0;
  auto after_next_semicolon = [&] {
    bool quoted = false;
    for (; i < text.size(); ++i) {
      if (quoted && text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        quoted = !quoted;
      } else if (text[i] == ';' && !quoted) {
        ++i;
        return true;
      }
    }
    return false;
  };
  auto skip_blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  while (after_next_semicolon()) {
    skip_blanks();
    const std::size_t eq = text.find('=', i);
    if (eq == std::string::npos) return;
    std::string attribute = ascii_lower(text.substr(i, eq - i));
    while (!attribute.empty() && (attribute.back() == ' ' || attribute.back() == '\t')) attribute.pop_back();
    i = eq + 1;
    skip_blanks();
    std::string value;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
      }
    } else {
      while (i < text.size() && text[i] != ';') value += text[i++];
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    }
    if (!each(attribute, value)) return;
  }
}

// The plain `filename` parameter of a raw Content-Disposition value, as
// for_each_raw_parameter gives it; nullopt without one (RFC 2231 forms are
// left to GMime, which reads them well, see extended_filename_parameter).
std::optional<std::string> raw_filename_parameter(std::string_view raw) {
  std::optional<std::string> found;
  for_each_raw_parameter(raw, [&](const std::string& attribute, std::string& value) {
    if (attribute != "filename") return true;
    found = std::move(value);
    return false;
  });
  return found;
}

// The RFC 2231 `filename*` parameter of a raw Content-Disposition value (its
// pieces "filename*0*", "filename*1", … joined in order), percent-decoded and
// converted from its charset to UTF-8; nullopt without one or when a piece
// is missing or the charset is unknown. GMime hands its value over as a C
// string, which ends at an encoded NUL ("%00"): the name after it, the
// extension with it, would be lost.
std::optional<std::string> extended_filename_parameter(std::string_view raw) {
  std::map<int, std::pair<bool, std::string>> pieces;  // number -> (encoded, value)
  for_each_raw_parameter(raw, [&](const std::string& attribute, std::string& value) {
    if (!attribute.starts_with("filename*")) return true;
    std::string_view rest = std::string_view(attribute).substr(9);
    const bool encoded = rest.ends_with('*') || rest.empty();
    if (rest.ends_with('*')) rest.remove_suffix(1);
    int number = 0;
    if (!rest.empty()) {
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
      if (ec != std::errc() || end != rest.data() + rest.size() || number < 0) return true;
    }
    pieces.emplace(number, std::make_pair(encoded, std::move(value)));
    return true;
  });
  if (pieces.empty()) return std::nullopt;
  std::string charset;
  std::string bytes;
  int expected = 0;
  for (auto& [number, piece] : pieces) {
    if (number != expected++) return std::nullopt;
    std::string_view value = piece.second;
    if (number == 0 && piece.first) {
      const auto first = value.find('\'');
      const auto second = first == std::string_view::npos ? first : value.find('\'', first + 1);
      if (second == std::string_view::npos) return std::nullopt;
      charset = ascii_lower(std::string(value.substr(0, first)));
      value.remove_prefix(second + 1);
    }
    bytes += piece.first ? util::percent_decode(value) : std::string(value);
  }
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii")
    return util::text::is_valid_utf8(bytes) ? std::optional(bytes) : std::nullopt;
  return util::text::charset_to_utf8(bytes, charset.c_str(), true);
}

// The file name parameter as GMime read it. GMime keeps a plain name and an
// RFC 2231 one side by side in header order and answers the first; the
// RFC 2231 one is the real name, the plain one a fallback for old readers
// (RFC 6266 section 4.3).
GMimeParam* filename_parameter(GMimeContentDisposition* disposition) {
  GMimeParamList* list = g_mime_content_disposition_get_parameters(disposition);
  GMimeParam* plain = nullptr;
  const int n = list ? g_mime_param_list_length(list) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
    if (p == nullptr || g_ascii_strcasecmp(g_mime_param_get_name(p), "filename") != 0) continue;
    if (g_mime_param_get_encoding_method(p) == GMIME_PARAM_ENCODING_METHOD_RFC2231) return p;
    if (plain == nullptr) plain = p;
  }
  return plain;
}

std::optional<std::string> find_text_body(GMimeObject* object) {
  std::string type = util::text::to_lower(mime_type(object));
  if (type == "text/plain" || type == "text/html") {
    if (!GMIME_IS_TEXT_PART(object)) return std::nullopt;
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(object));
    if (text == nullptr) return std::nullopt;
    std::string out = take_gchar(text);
    if (!util::text::is_valid_utf8(out)) return std::nullopt;
    return out;
  }
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* mp = GMIME_MULTIPART(object);
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i)
      if (auto body = find_text_body(g_mime_multipart_get_part(mp, i))) return body;
  }
  return std::nullopt;
}

std::expected<void, std::string> collect_attachments(GMimeObject* object, std::vector<MailAttachment>& out) {
  if (const char* raw = g_mime_object_get_header(object, "Content-Disposition")) {
    std::string value = decode_value(raw);
    GPtr<GMimeContentDisposition> disposition(g_mime_content_disposition_parse(parser_options(), raw));
    std::string type = disposition ? util::text::to_lower(g_mime_content_disposition_get_disposition(disposition.get()))
                                   : util::text::to_lower(value);
    GMimeParam* parameter = disposition ? filename_parameter(disposition.get()) : nullptr;
    const char* filename = parameter ? g_mime_param_get_value(parameter) : nullptr;
    std::optional<std::string> name;
    if (filename != nullptr) {
      name = filename;
      if (!util::text::is_valid_utf8(*name)) name = decode_value(filename);
      // Encoded words in a quoted plain name are read by the header decoder:
      // GMime's drops the words after a padded one (the extension with them).
      const bool extended = g_mime_param_get_encoding_method(parameter) == GMIME_PARAM_ENCODING_METHOD_RFC2231;
      const char* undecoded = extended ? nullptr : raw_header_value(object, "Content-Disposition");
      if (auto own = undecoded ? raw_filename_parameter(undecoded) : std::nullopt;
          own && own->find("=?") != std::string::npos)
        name = decode_value(*own);
      // An RFC 2231 name holding an encoded NUL keeps what follows it.
      if (const char* whole_raw = extended ? raw_header_value(object, "Content-Disposition") : nullptr)
        if (auto whole = extended_filename_parameter(whole_raw);
            whole && whole->find('\0') != std::string::npos && whole->starts_with(*name))
          name = std::move(*whole);
    } else if (type == "attachment") {
      name = "unnamed_attachment";
    }
    if (name) {
      MailAttachment a;
      a.filename = std::move(*name);
      a.content_type = mime_type(object);
      if (GMIME_IS_PART(object)) {
        GMimePart* part = GMIME_PART(object);
        auto bytes = attachment_bytes(part);
        if (!bytes) return std::unexpected("获取附件内容失败: " + bytes.error());
        a.data = std::move(*bytes);
      }
      a.size = a.data.size();
      out.push_back(std::move(a));
    }
  }
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* mp = GMIME_MULTIPART(object);
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i)
      if (auto r = collect_attachments(g_mime_multipart_get_part(mp, i), out); !r) return r;
  }
  return {};
}

}  // namespace

std::optional<std::vector<HeaderField>> parse_header_block(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  return split_headers(raw);
}

const std::string* first_header(const std::vector<HeaderField>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name.size() == name.size() && ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) return &h.value;
  return nullptr;
}

std::string header_name_list(const std::vector<HeaderField>& headers) {
  std::string out = "[";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += headers[i].name;
    out += '"';
  }
  return out + "]";
}

std::expected<ParsedMessage, MimeFailure> parse_message(std::string_view raw) {
  auto message = construct(raw);
  if (!message) return std::unexpected(MimeFailure{true, "Parse(\"无法解析邮件结构\")"});
  ParsedMessage out;
  out.headers = split_headers(raw);
  GMimeObject* top = g_mime_message_get_mime_part(message.get());
  if (top != nullptr) {
    out.body = find_text_body(top);
    if (auto r = collect_attachments(top, out.attachments); !r) return std::unexpected(MimeFailure{false, r.error()});
  }
  return out;
}

}  // namespace kvr::email
