// The Nuonuo and Baiwang handlers: Nuonuo links are downloaded directly, with
// the cloud fetch as the fallback; Baiwang short links are resolved to their
// preview page and always fetched through the cloud service.
#include "link_downloader/platform_hosts.h"
#include "logger/logger.h"
#include "smart_downloader/download_naming.h"
#include "smart_downloader/http_fetch.h"
#include "smart_downloader/smart_downloader.h"
#include "util/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kvr::smart_downloader {
namespace {

using logger::Level;

// The cause keeps its default here; smart_download_invoice_link raises it afterwards to the
// gravest one noted on the thread.
SmartDownloadResult failure(std::string text, DownloadStrategy s) {
  SmartDownloadResult r;
  r.error_message = std::move(text);
  r.strategy = s;
  return r;
}

// Accepts http and https alike and turns away relative paths and plain messages.
bool qualifies(const std::string& v) { return v.size() >= 4 && v.starts_with("http"); }

}  // namespace

std::string strip_invoice_fetch_error_prefix(std::string_view text) {
  constexpr std::string_view kPrefix = "INVOICE_FETCH_FAILED: ";
  // Only one prefix at the very start goes: "INVOICE_FETCH_FAILED: x" becomes "x", and other text
  // stays whole.
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return std::string(text);
}

// Each refusal comes before the save, so a rejected answer leaves no file behind. The error goes
// to download_nuonuo_invoice, which logs it and turns to the cloud.
std::expected<SmartDownloadResult, std::string> download_nuonuo_direct(const SmartDownloader& d, const std::string& url) {
  auto answer = detail::http_get(url, true);
  if (!answer) return std::unexpected("请求失败: " + answer.error());
  std::string type = detail::answer_content_type(*answer);
  if (type.find("text/html") != std::string::npos) return std::unexpected("该链接是HTML页面，不适合直接下载");
  if (is_non_document_content_type(type)) return std::unexpected(fmt::format("该链接是非文档类型({})，跳过下载", type));
  // The declared type may be just the default for a missing header, so the bytes themselves are
  // judged as well.
  std::string mime = sniff_content_type(answer->body);
  if (is_non_document_content_type(mime)) return std::unexpected(fmt::format("该内容是非文档类型({})，跳过下载", mime));
  if (answer->body.empty()) return std::unexpected("下载的文件内容为空");
  // No disposition is passed, so the name rests on the link and the sniffed type.
  std::string name = download_file_name(std::nullopt, url, mime);
  // Both are directory entries and can't name a file.
  if (name == "." || name == "..") name = "download";
  auto path = save_download(d.target_directory, answer->body);
  // The name isn't used for writing. It travels in the record, and rename_download_with_metadata
  // settles the final name.
  if (!path) return std::unexpected(path.error());
  SmartDownloadResult r;
  r.file_path = *path;
  r.file_name = name;
  r.file_size = answer->body.size();
  r.success = true;
  r.strategy = DownloadStrategy::Direct;
  return r;
}

// A failed direct try is never the final word: its text goes to the debug log, and the result
// reported is the cloud fetch's. Either success passes through the rename, which may itself turn
// it into a failure.
SmartDownloadResult download_nuonuo_invoice(const SmartDownloader& d, const std::string& url,
                                            const std::optional<MailMetadata>& metadata) {
  logger::log_lazy(Level::Info, [&] { return "开始下载诺诺发票: " + url; });
  auto direct = download_nuonuo_direct(d, url);
  if (direct) {
    logger::log_lazy(Level::Info, [&] {
      return fmt::format("诺诺发票直接下载成功: {} ({} bytes)", direct->file_name, direct->file_size);
    });
    // The record is moved away here, so the log above has to read it first.
    return rename_download_with_metadata(d.target_directory, std::move(*direct), metadata);
  }
  logger::log_lazy(Level::Debug, [&] { return fmt::format("诺诺发票直接下载失败: {} - {}", url, direct.error()); });
  auto cloud = fetch_invoice_through_cloud(d, url, "nuonuo", metadata);
  if (cloud) {
    logger::log_lazy(Level::Info, [&] {
      return fmt::format("strategy=cloud_fetch 诺诺发票下载成功: {} ({} bytes)", cloud->file_name, cloud->file_size);
    });
    return rename_download_with_metadata(d.target_directory, std::move(*cloud), metadata);
  }
  logger::log_lazy(Level::Warn,
                   [&] { return fmt::format("strategy=cloud_fetch 诺诺 Cloud 下载失败: {} - {}", url, cloud.error()); });
  return failure(strip_invoice_fetch_error_prefix(cloud.error()), DownloadStrategy::DynamicRender);
}

// Tries the cheapest source first: a link that already holds the preview host returns unchanged
// without a request, then the redirect's Location is read, then a JSON body.
std::expected<std::string, std::string> resolve_baiwang_short_link(const std::string& url) {
  auto hosts = link_downloader::platform_hosts();
  std::string lower = util::text::to_lower(url);
  // An unset host must be skipped, since searching for an empty string succeeds in every link.
  if (!hosts.baiwang_preview.empty() && lower.find(util::text::to_lower(hosts.baiwang_preview)) != std::string::npos)
    return url;
  // Redirects stay off because the Location header is the very answer wanted; following it would
  // leave only the last page's headers.
  auto answer = detail::http_get(url, false);
  if (!answer) return std::unexpected("请求百望短链失败: " + answer.error());
  if (answer->location && detail::visible_ascii(*answer->location)) {
    std::string loc(util::text::trim(*answer->location));
    bool known = (!hosts.baiwang_preview.empty() && loc.find(hosts.baiwang_preview) != std::string::npos) ||
                 (!hosts.baiwang_invoice.empty() && loc.find(hosts.baiwang_invoice) != std::string::npos);
    // A Location that leads elsewhere isn't an error yet; the body still gets its turn.
    if (qualifies(loc) && known) {
      logger::log_lazy(Level::Info, [&] { return "百望短链解析成功(Location): " + loc; });
      return loc;
    }
  }
  // A missing or unreadable type becomes empty text, which fails the JSON test below and ends with
  // the "can't resolve" error.
  std::string type = answer->content_type && detail::visible_ascii(*answer->content_type)
                         ? util::text::to_lower(*answer->content_type)
                         : std::string();
  if (type.find("json") == std::string::npos) return std::unexpected("无法解析百望短链，请确认链接未过期");
  // Exceptions are turned off, so malformed JSON gives a discarded value. That value is no object,
  // and the code falls to the final error.
  auto json = nlohmann::json::parse(answer->body, nullptr, false);
  if (json.is_object() && json.contains("data") && json["data"].is_array()) {
    for (const auto& item : json["data"]) {
      // Reading a non-string entry as a string would throw, so such entries are passed over.
      if (!item.is_string()) continue;
      std::string v(util::text::trim(item.get<std::string>()));
      if (qualifies(v) && v.find("url不存在") == std::string::npos) {
        logger::log_lazy(Level::Info, [&] { return "百望短链解析成功(JSON): " + v; });
        return v;
      }
    }
  }
  return std::unexpected("百望短链已失效或不存在，请在邮件中重新获取发票链接");
}

// There is no direct try here. A link that can't be resolved ends at once with strategy Direct,
// before the cloud is asked; a failed cloud fetch reports DynamicRender.
SmartDownloadResult download_baiwang_invoice(const SmartDownloader& d, const std::string& url,
                                             const std::optional<MailMetadata>& metadata) {
  logger::log_lazy(Level::Info, [&] { return "开始下载百望发票: " + url; });
  auto resolved = resolve_baiwang_short_link(url);
  if (!resolved) {
    logger::log_lazy(Level::Error, [&] { return fmt::format("百望短链解析失败: {} - {}", url, resolved.error()); });
    return failure(resolved.error(), DownloadStrategy::Direct);
  }
  if (*resolved != url) logger::log_lazy(Level::Info, [&] { return "百望短链已解析为预览页: " + *resolved; });
  // The fetcher gets the resolved page, not the short link from the mail.
  auto cloud = fetch_invoice_through_cloud(d, *resolved, "baiwang", metadata);
  if (cloud) {
    logger::log_lazy(Level::Info, [&] {
      return fmt::format("strategy=cloud_fetch 百望发票下载成功: {} ({} bytes)", cloud->file_name, cloud->file_size);
    });
    return rename_download_with_metadata(d.target_directory, std::move(*cloud), metadata);
  }
  logger::log_lazy(Level::Warn, [&] {
    return fmt::format("strategy=cloud_fetch 百望 Cloud 下载失败: {} - {}", *resolved, cloud.error());
  });
  return failure(strip_invoice_fetch_error_prefix(cloud.error()), DownloadStrategy::DynamicRender);
}

}  // namespace kvr::smart_downloader
