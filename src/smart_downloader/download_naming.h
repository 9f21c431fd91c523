// Typing and naming of downloaded files: the content type from the first
// bytes, the non-document test, the extension of a type, the cleaning of a
// name and the first name a download is saved under. Pure (the name reads
// the clock); thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvr::smart_downloader {

std::string sniff_content_type(std::string_view bytes);
bool is_non_document_content_type(std::string_view content_type);
std::string extension_for_content_type(std::string_view content_type);
// The nine characters Windows forbids become '_', then White_Space is trimmed.
std::string sanitize_download_name(std::string_view name);
// From the Content-Disposition file name, else the URL's last path segment
// (its extension fitted to the type), else "download_<%Y%m%d_%H%M%S>.<ext>".
std::string download_file_name(const std::optional<std::string>& content_disposition, std::string_view url,
                               std::string_view content_type);

// Scheme, host, port (empty when none is written) and path (without query
// and fragment) of an absolute URL.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};
std::optional<UrlParts> parse_absolute_url(std::string_view url);

}  // namespace kvr::smart_downloader
