#include "attachment_downloader/entry_names.h"

#include "util/utf8.h"

#include <unicode/ucnv.h>

#include <memory>
#include <optional>

namespace kvr::attachment_downloader {
namespace {

// `bytes` in `charset` as UTF-8; nullopt when any sequence is not one of
// that charset's (no substitution).
std::optional<std::string> decode_wholly(std::string_view bytes, const char* charset) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> from(ucnv_open(charset, &status), &ucnv_close);
  if (U_FAILURE(status)) return std::nullopt;
  ucnv_setToUCallBack(from.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  std::unique_ptr<UConverter, decltype(&ucnv_close)> to(ucnv_open("UTF-8", &status), &ucnv_close);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(bytes.size() * 4 + 4, '\0');  // GB18030 and CP437 never grow a byte past four UTF-8 bytes
  char* target = out.data();
  const char* source = bytes.data();
  ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source, bytes.data() + bytes.size(),
                 nullptr, nullptr, nullptr, nullptr, true, true, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(target - out.data()));
  return out;
}

}  // namespace

std::string zip_entry_name(std::string_view bytes, bool utf8_flag) {
  if (utf8_flag || util::utf8::is_valid(bytes)) return util::utf8::to_valid(bytes);
  if (auto gb = decode_wholly(bytes, "GB18030")) return *gb;
  if (auto dos = decode_wholly(bytes, "ibm-437")) return *dos;
  return util::utf8::to_valid(bytes);
}

}  // namespace kvr::attachment_downloader
