/*
 * Scans the page's raw HTML with regular expressions in three passes: the explicit PDF anchors,
 * then anchors with a download word, then buttons that navigate. Each link is made absolute before
 * it is stored or compared, and the later passes drop a target already found, so the order of the
 * passes decides which text and type a target keeps.
 */
#include "smart_downloader/download_buttons.h"

#include "smart_downloader/download_naming.h"
#include "util/regex.h"
#include "util/text.h"

namespace kvr::smart_downloader {

std::string resolve_page_url(std::string_view page, std::string_view link) {
  if (link.starts_with("http://") || link.starts_with("https://")) return std::string(link);
  if (link.starts_with("//")) {
    auto sep = page.find("://");
    if (sep != std::string_view::npos) return std::string(page.substr(0, sep + 3)) + std::string(link.substr(2));
  }
  // A root-relative link keeps the page's port: without it the link would
  // name another server.
  if (link.starts_with('/')) {
    if (auto parts = parse_absolute_url(page))
      return parts->scheme + "://" + parts->host + (parts->port.empty() ? "" : ":" + parts->port) + std::string(link);
  }
  auto slash = page.rfind('/');
  if (slash != std::string_view::npos) return std::string(page.substr(0, slash + 1)) + std::string(link);
  return std::string(link);
}

std::string guess_file_type(std::string_view url_in, std::string_view text_in) {
  std::string url = util::text::to_lower(url_in);
  std::string text = util::text::to_lower(text_in);
  // The text outranks the suffix here: "x.zip" under the text "PDF" is typed PDF.
  if (url.ends_with(".pdf") || text.find("pdf") != std::string::npos) return "PDF";
  if (url.ends_with(".jpg") || url.ends_with(".jpeg")) return "JPG";
  if (url.ends_with(".png")) return "PNG";
  if (url.ends_with(".zip")) return "ZIP";
  if (url.ends_with(".doc") || url.ends_with(".docx")) return "DOC";
  if (url.ends_with(".xls") || url.ends_with(".xlsx")) return "XLS";
  return "UNKNOWN";
}

std::vector<DownloadButton> find_download_buttons(std::string_view html, std::string_view page_url) {
  std::vector<DownloadButton> out;
  auto known = [&](const std::string& url) {
    for (const auto& b : out)
      if (b.url == url) return true;
    return false;
  };
  // Typed PDF without a guess, since the text names the format and the address may carry no
  // suffix.
  KVR_REGEX(kPdfFileAnchor, R"(<a[^>]*href=["']([^"']+)["'][^>]*>([^<]*下载PDF文件[^<]*)</a>)")
      .for_each(html, [&](const util::Match& m) {
        out.push_back({std::string(util::text::trim(m.str(2))), resolve_page_url(page_url, m.str(1)), "PDF"});
        return true;
      });
  auto add_new = [&](const util::Match& m) {
    std::string url = resolve_page_url(page_url, m.str(1));
    if (known(url)) return true;
    std::string text(util::text::trim(m.str(2)));
    // Must be guessed before the next line moves `text` and `url` away.
    std::string type = guess_file_type(url, text);
    out.push_back({std::move(text), std::move(url), std::move(type)});
    return true;
  };
  KVR_REGEX(kDownloadWordAnchor,
            R"(<a[^>]*href=["']([^"']+)["'][^>]*>([^<]*(?:下载|Download|导出|Export|PDF|发票)[^<]*)</a>)")
      .for_each(html, add_new);
  // The target is the quoted value assigned inside onclick: window.location='/f/1.pdf' yields
  // "/f/1.pdf".
  KVR_REGEX(kNavigatingButton,
            R"(<button[^>]*onclick=["'][^"']*(?:window\.location|href)\s*=\s*['"]([^'"]+)['"][^"]*["'][^>]*>([^<]*(?:下载|Download|PDF|发票)[^<]*)</button>)")
      .for_each(html, add_new);
  return out;
}

}  // namespace kvr::smart_downloader
