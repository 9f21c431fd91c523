/*
 * Decides whether a generated name already ends in an extension and, if not, borrows the one of
 * the stored file. The test works on decoded characters, so letters of any script count, while the
 * length limit is in bytes. With a source scan.pdf, "1234.50" becomes "1234.50.pdf" and "trip.ofd"
 * stays as it is.
 */
#include "ticket_exporter/export_file_name.h"

#include "archive_record_service/archive_tickets.h"
#include "util/utf8.h"

#include <unicode/uchar.h>

namespace kvr::ticket_exporter {

namespace {

bool is_numeric(char32_t cp) {
  auto t = u_charType(static_cast<UChar32>(cp));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) || is_numeric(cp);
}

// An amount such as 1234.50 in a name is not an extension: digits only fail.
bool looks_like_extension(std::string_view suffix) {
  if (suffix.empty() || suffix.size() > 10) return false;
  bool has_non_numeric = false;
  for (std::size_t i = 0; i < suffix.size();) {
    auto cp = util::utf8::decode(suffix, i);
    if (!cp || !is_alphanumeric(*cp)) return false;
    if (!is_numeric(*cp)) has_non_numeric = true;
  }
  return has_non_numeric;
}

}  // namespace

std::string ensure_export_file_extension(std::string_view name, std::string_view source_path) {
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && looks_like_extension(name.substr(dot + 1)))
    return std::string(name);
  auto file = archive_record_service::path_file_name(source_path);
  if (file) {
    auto dot = file->rfind('.');
    // A dot in first place starts a hidden file's name, not an extension, so ".pdf" lends nothing.
    if (dot != std::string::npos && dot > 0) {
      std::string_view ext = std::string_view(*file).substr(dot + 1);
      if (util::utf8::is_valid(ext)) return std::string(name) + "." + std::string(ext);
    }
  }
  return std::string(name);
}

}  // namespace kvr::ticket_exporter
