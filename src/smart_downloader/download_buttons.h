// Download candidates in an invoice page: anchors and buttons whose text
// offers the file, with their targets made absolute and a file type guessed.
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvr::smart_downloader {

struct DownloadButton {
  std::string text;
  std::string url;
  std::string file_type;  // "PDF", "JPG", "PNG", "ZIP", "DOC", "XLS" or "UNKNOWN"
};

std::vector<DownloadButton> find_download_buttons(std::string_view html, std::string_view page_url);
std::string resolve_page_url(std::string_view page_url, std::string_view link);
std::string guess_file_type(std::string_view url, std::string_view text);

}  // namespace kvr::smart_downloader
