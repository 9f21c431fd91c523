#include "attachment_downloader/entry_names.h"

#include "util/text.h"
#include "util/utf8.h"

namespace kvr::attachment_downloader {

std::string zip_entry_name(std::string_view bytes, bool utf8_flag) {
  if (utf8_flag || util::utf8::is_valid(bytes)) return util::utf8::to_valid(bytes);
  if (auto gb = util::text::charset_to_utf8(bytes, "GB18030", true)) return *gb;
  if (auto dos = util::text::charset_to_utf8(bytes, "ibm-437", true)) return *dos;
  return util::utf8::to_valid(bytes);
}

}  // namespace kvr::attachment_downloader
