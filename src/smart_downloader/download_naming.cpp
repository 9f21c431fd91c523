/*
 * Turns what is known of a download into a content type, an extension and a file name. The types
 * that sniffing returns are, but for application/octet-stream, exact keys of the extension table,
 * so the two must be changed together. Naming tries its sources in order, passes each through the
 * sanitizer and moves on when nothing is left of it.
 */
#include "smart_downloader/download_naming.h"

#include "util/clock.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/utf8.h"

#include <curl/curl.h>

#include <array>
#include <memory>

namespace kvr::smart_downloader {

std::string sniff_content_type(std::string_view b) {
  // The four-byte signatures need this much; shorter input, even "GIF", stays untyped.
  if (b.size() < 4) return "application/octet-stream";
  auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  if (starts("%PDF")) return "application/pdf";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x89PNG")) return "image/png";
  if (starts("GIF")) return "image/gif";
  if (starts("7z\xBC\xAF")) return "application/x-7z-compressed";
  if (starts(std::string_view("PK\x03\x04", 4))) {
    // Word and Excel files are zip archives, told apart by an entry path within the first 100
    // bytes. Without such a path there, the result is plain zip.
    if (b.size() > 100) {
      std::string head = util::utf8::to_valid(b.substr(0, 100));
      if (head.find("word/") != std::string::npos)
        return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
      if (head.find("xl/") != std::string::npos)
        return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    }
    return "application/zip";
  }
  if (starts("Rar!")) return "application/x-rar-compressed";
  if (b.size() >= 5 && starts("<?xml")) return "application/xml";
  // Five lower-cased bytes suffice, "<!DOCTYPE html>" becoming "<!doc". The match is at the very
  // start, so leading white space leaves the content untyped.
  if (b.size() >= 5) {
    std::string head = util::text::to_lower(util::utf8::to_valid(b.substr(0, 5)));
    if (head.starts_with("<html") || head.starts_with("<!doc")) return "text/html";
  }
  return "application/octet-stream";
}

bool is_non_document_content_type(std::string_view content_type) {
  std::string t = util::text::to_lower(content_type);
  // Only the image test is tied to the start; the others match anywhere, so parameters such as
  // "application/json; charset=utf-8" do no harm.
  if (t.starts_with("image/")) return true;
  for (const char* w : {"text/css", "text/javascript", "application/javascript", "application/json", "font/", "audio/",
                        "video/"})
    if (t.find(w) != std::string::npos) return true;
  return false;
}

std::string extension_for_content_type(std::string_view t) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTable = {{
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"text/html", "html"},
      {"image/jpeg", "jpg"},
      {"application/pdf", "pdf"},
      {"application/zip", "zip"},
      {"application/xml", "xml"},
      {"application/x-7z-compressed", "7z"},
      {"application/x-rar-compressed", "rar"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
  }};
  // The comparison is exact: different case or a trailing parameter gives "bin".
  for (auto [type, ext] : kTable)
    if (t == type) return std::string(ext);
  return "bin";
}

std::string sanitize_download_name(std::string_view name) {
  std::string out(name);
  // The replaced characters are all ASCII, so multi-byte UTF-8 characters stay whole. "a/b:c.pdf"
  // becomes "a_b_c.pdf"; a name of blanks alone becomes empty, which callers must check.
  for (char& c : out)
    if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
      c = '_';
  return std::string(util::text::trim(out));
}

std::optional<UrlParts> parse_absolute_url(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  std::string text(url);
  // The flags accept schemes libcurl cannot transfer and keep "../" segments as written. No scheme
  // is guessed, so a relative link yields nullopt.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string out;
    // libcurl allocates the string, hence the copy and curl_free. A part the URL lacks fails here
    // and stays empty, which is how a missing port is reported.
    if (curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  return UrlParts{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT), part(CURLUPART_PATH)};
}

std::string download_file_name(const std::optional<std::string>& content_disposition, std::string_view url,
                               std::string_view content_type) {
  std::string stamp = util::Clock::local_now("%Y%m%d_%H%M%S");
  std::string ext = extension_for_content_type(content_type);
  if (content_disposition) {
    if (auto m = KVR_REGEX(kDispositionName, R"(filename\*?=(?:UTF-8'')?["']?([^"';]+)["']?)")
                     .find(*content_disposition)) {
      // The server's name keeps its own extension, whatever the content type says.
      std::string name = sanitize_download_name(util::text::trim(m->str(1)));
      if (!name.empty()) return name;
    }
  }
  if (auto parts = parse_absolute_url(url); parts && parts->path.starts_with('/')) {
    // A path ending in a slash has an empty segment and falls through to the stamped name.
    std::string segment = parts->path.substr(parts->path.rfind('/') + 1);
    std::string name = segment.empty() ? std::string() : sanitize_download_name(segment);
    if (!name.empty()) {
      // For application/pdf, "get" becomes "get.pdf", "view.php" becomes "view.pdf" and "bill.PDF"
      // keeps its case.
      auto dot = name.rfind('.');
      if (dot == std::string::npos) return name + "." + ext;
      if (util::text::to_lower(name.substr(dot + 1)) == ext) return name;
      return name.substr(0, dot) + "." + ext;
    }
  }
  return "download_" + stamp + "." + ext;
}

}  // namespace kvr::smart_downloader
