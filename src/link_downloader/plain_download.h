// The plain downloader of mail links: one GET over http or https into a
// folder of the current day under a base directory, named from the answer's
// Content-Disposition, else the url's last path segment, else a random name.
// Used for direct file links when the smart downloader is unavailable; the
// archive run then moves the file under a name of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kvr::link_downloader {

struct PlainDownloadResult {
  std::string url;
  std::string file_name;
  std::filesystem::path file_path;
  std::uint64_t file_size = 0;
};

class PlainLinkDownloader {
 public:
  // Creates the base directory (with its parents) when nothing is there.
  static std::expected<PlainLinkDownloader, std::string> create(std::filesystem::path base_directory);

  // Never replaces a file: an existing name gets a free " (N)" suffix, since a
  // file left in the day folder may be a ticket's only copy.
  std::expected<PlainDownloadResult, std::string> download(const std::string& url) const;

  const std::filesystem::path& base_directory() const { return base_; }

 private:
  explicit PlainLinkDownloader(std::filesystem::path base) : base_(std::move(base)) {}
  std::filesystem::path base_;
};

// The name rules of a download, in order (nothing when none yields a name):
// the Content-Disposition's "filename=" text (visible ASCII only, quotes
// trimmed, last path component kept), then the url path's last segment. "",
// "." and ".." never count as names.
std::string disposition_file_name(const std::string& content_disposition);
std::string url_file_name(const std::string& url);

}  // namespace kvr::link_downloader
