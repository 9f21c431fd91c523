// Invoice links in mail bodies: the candidate list of one body, the kind of
// one link and the filter that keeps images, tracking, social networks,
// web-mail and shops out. Pure functions (they read the platform hosts
// setting); thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvr::link_downloader {

enum class LinkKind { DirectFile, Page, Ignore };

struct DownloadLink {
  std::string url;   // byte for byte from the body
  std::string text;  // the anchor text trimmed; empty for a bare URL
  LinkKind kind = LinkKind::Page;
};

// Anchors first, then bare http(s) URLs, each url once (first entry wins).
std::vector<DownloadLink> extract_download_links(std::string_view body);
LinkKind classify_mail_link(std::string_view url, std::string_view text);
bool is_downloadable_mail_link(std::string_view url, std::string_view text);

}  // namespace kvr::link_downloader
