/*
 * Takes one link through the strategies until one yields a file: a platform handler if a known
 * host appears in the link, otherwise a direct download and then a button found on the page.
 * Strategies return expected values whose errors lead to the next one, while the entry point turns
 * every ending into a SmartDownloadResult. Thread-local notes run alongside, set deep in requests
 * and saves and read at the end to give the failure its cause. They belong to one thread, so a
 * download must stay on the thread that began it, and its deadline guard must live there too.
 */
#include "smart_downloader/smart_downloader.h"

#include "link_downloader/mail_links.h"
#include "link_downloader/platform_hosts.h"
#include "attachment_downloader/attachment_naming.h"
#include "attachment_downloader/attachment_saving.h"
#include "lib/path_text.h"
#include "lib/os_error.h"
#include "logger/logger.h"
#include "smart_downloader/download_buttons.h"
#include "smart_downloader/download_naming.h"
#include "smart_downloader/http_fetch.h"
#include "util/setting.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace kvr::smart_downloader {
namespace fs = std::filesystem;
namespace {

using logger::Level;

// Set by ScopedDownloadDeadline and read by http_get, so the deadline needs no parameter through
// the strategies between them.
thread_local std::optional<std::chrono::steady_clock::time_point> t_download_deadline;
// Cleared by a new guard and not by a new download: once the deadline is met, later links under
// the same guard are refused as well.
thread_local bool t_deadline_reached = false;
// Within one download this only rises; smart_download_invoice_link sets it back to Final.
thread_local FailureCause t_failure_cause = FailureCause::Final;
thread_local bool t_host_unreachable = false;
thread_local std::optional<std::string> t_write_error;  // the first save that failed

util::Setting<DownloadSettings>& settings_slot() {
  // Built on first use, which C++ makes thread-safe, so it is ready even for a caller that runs
  // during static initialisation.
  static util::Setting<DownloadSettings> s;
  return s;
}
util::Setting<CloudInvoiceFetcher>& fetcher_slot() {
  static util::Setting<CloudInvoiceFetcher> s;
  return s;
}

SmartDownloadResult saved(const fs::path& path, const std::string& name, std::size_t size, DownloadStrategy s) {
  SmartDownloadResult r;
  r.file_path = path;
  r.file_name = name;
  r.file_size = size;
  r.success = true;
  r.strategy = s;
  return r;
}

// The skipped flag separates a link that was never tried from one whose strategies all failed;
// success is false in both.
SmartDownloadResult failed(std::string text, bool skipped, DownloadStrategy s) {
  SmartDownloadResult r;
  r.error_message = std::move(text);
  r.skipped = skipped;
  r.strategy = s;
  return r;
}

// A name from outside, as one path component.
// The name a download is kept by: the offered name's last component, or
// where that is no name (".", "..", a private or hidden file's form) one
// typed by the bytes, as an attachment of that name is.
std::string download_name(const std::string& name, std::string_view bytes) {
  // "../x.pdf" is cut to "x.pdf" before the naming rules see it.
  return attachment_downloader::saving_name(fs::path(name).filename().native(), bytes);
}

}  // namespace

std::string_view strategy_name(DownloadStrategy s) {
  switch (s) {
    case DownloadStrategy::Direct: return "Direct";
    case DownloadStrategy::StaticParse: return "StaticParse";
    case DownloadStrategy::DynamicRender: return "DynamicRender";
    case DownloadStrategy::ApiCall: return "ApiCall";
  }
  // Reached only by a value outside the enum; the four cases above cover all its members.
  return "Direct";
}

DownloadSettings download_settings() { return settings_slot().get(); }
void set_download_settings(DownloadSettings s) { settings_slot().set(std::move(s)); }

std::expected<SmartDownloader, std::string> create_smart_downloader(fs::path target_directory, lib::AppHandlePtr app) {
  // Sends no request and touches no file. A null app is accepted here, and
  // fetch_invoice_through_cloud refuses it later.
  return SmartDownloader{std::move(app), std::move(target_directory)};
}

void set_cloud_invoice_fetcher(CloudInvoiceFetcher fetcher) { fetcher_slot().set(std::move(fetcher)); }

// The refusals come before the fetcher is touched, so it can rely on an app and metadata being
// there.
std::expected<SmartDownloadResult, std::string> fetch_invoice_through_cloud(const SmartDownloader& d,
                                                                            const std::string& url,
                                                                            std::string_view platform,
                                                                            const std::optional<MailMetadata>& metadata) {
  if (!d.app) return std::unexpected("Cloud 发票下载需要应用上下文");
  if (!metadata) return std::unexpected("Cloud 发票下载需要邮件元数据");
  // A null pointer means that the run keeps no such note, and the fetch goes ahead. A true flag
  // ends the fetch without a request, and noting NeedsLogin lets the failure outrank a mere
  // time-out.
  if (metadata->cloud_login_missing && *metadata->cloud_login_missing) {
    note_failure_cause(FailureCause::NeedsLogin);
    return std::unexpected(std::string(kCloudLoginMissing));
  }
  // The call runs on a local copy, so installing another fetcher meanwhile doesn't pull this one
  // away.
  CloudInvoiceFetcher fetcher = fetcher_slot().get();
  // The platform handlers strip this prefix before the text enters a result.
  if (!fetcher) return std::unexpected("INVOICE_FETCH_FAILED: 云端发票下载服务未配置");
  return fetcher(d, url, platform, *metadata);
}

std::expected<fs::path, std::string> save_download(const fs::path& directory, std::string_view bytes) {
  auto path = attachment_downloader::write_fresh_file(directory, bytes);
  if (!path) {
    std::string text = "保存文件失败: " + lib::os_error_text(path.error());
    // The error is noted as well as returned, because a later strategy may replace the returned
    // text with its own. The note needs the string before it is moved out.
    note_write_failure(text);
    return std::unexpected(std::move(text));
  }
  return *path;
}

std::expected<SmartDownloadResult, std::string> try_direct_download(const SmartDownloader& d, const std::string& url) {
  // Repeats download_by_platform's test because this function can also be called directly.
  if (!link_downloader::is_downloadable_mail_link(url, "")) return std::unexpected("该链接不是发票链接，跳过下载");
  auto answer = detail::http_get(url, true);
  if (!answer) return std::unexpected("请求失败: " + answer.error());
  std::string type = detail::answer_content_type(*answer);
  // This refusal is the usual way to the next strategy: download_by_platform then lets
  // try_static_parse look for a button on the page.
  if (type.find("text/html") != std::string::npos) return std::unexpected("该链接是HTML页面，不适合直接下载");
  if (is_non_document_content_type(type)) return std::unexpected(fmt::format("该链接是非文档类型({})，跳过下载", type));
  auto disposition = detail::answer_disposition(*answer);
  std::string mime = sniff_content_type(answer->body);
  // Sniffing catches an answer whose header names an acceptable type but whose bytes are something
  // else.
  if (is_non_document_content_type(mime)) return std::unexpected(fmt::format("该内容是非文档类型({})，跳过下载", mime));
  if (answer->body.empty()) return std::unexpected("下载的文件内容为空");
  std::string name = download_file_name(disposition, url, mime);
  auto path = save_download(d.target_directory, answer->body);
  if (!path) return std::unexpected(path.error());
  // The path is the private file written above, and the name is only what the record carries on to
  // the rename.
  return saved(*path, download_name(name, answer->body), answer->body.size(), DownloadStrategy::Direct);
}

// The caller names the strategy, so the record tells how the link was found. The sniffed type
// serves only the naming here, and an empty body is refused before the save.
std::expected<SmartDownloadResult, std::string> download_button_target(const SmartDownloader& d, const std::string& link,
                                                                       DownloadStrategy strategy) {
  auto answer = detail::http_get(link, true);
  if (!answer) return std::unexpected("下载请求失败: " + answer.error());
  auto disposition = detail::answer_disposition(*answer);
  if (answer->body.empty()) return std::unexpected("下载的文件内容为空");
  std::string mime = sniff_content_type(answer->body);
  std::string name = download_file_name(disposition, link, mime);
  auto path = save_download(d.target_directory, answer->body);
  if (!path) return std::unexpected(path.error());
  return saved(*path, download_name(name, answer->body), answer->body.size(), strategy);
}

std::expected<SmartDownloadResult, std::string> try_static_parse(const SmartDownloader& d, const std::string& url) {
  if (!link_downloader::is_downloadable_mail_link(url, "")) return std::unexpected("该链接不是发票链接，跳过静态解析");
  // Fetches the page anew, since try_direct_download hands on only an error text and not the body
  // it received.
  auto answer = detail::http_get(url, true);
  if (!answer) return std::unexpected("请求失败: " + answer.error());
  // A page may come in any encoding, so broken sequences are repaired before the search for
  // buttons.
  std::string html = util::text::to_valid_utf8(answer->body);
  auto buttons = find_download_buttons(html, url);
  if (buttons.empty()) return std::unexpected("未找到下载按钮");
  // The first button is the fallback, and the first PDF one replaces it: with types "ofd", "PDF",
  // "pdf" the second is taken. The pointer refers into buttons, which must not change while it is
  // used.
  const DownloadButton* chosen = &buttons.front();
  for (const auto& b : buttons)
    if (util::text::to_lower(b.file_type) == "pdf") {
      chosen = &b;
      break;
    }
  return download_button_target(d, chosen->url, DownloadStrategy::StaticParse);
}

namespace {

// The order decides: platform hosts are tested before the general link filter, so a platform link
// goes to its handler without having to pass that filter. Nuonuo wins if a link holds both
// platforms' hosts.
SmartDownloadResult download_by_platform(const SmartDownloader& d, const std::string& url,
                                         const std::optional<MailMetadata>& metadata) {
  std::string lower = util::text::to_lower(url);
  auto hosts = link_downloader::platform_hosts();
  // Both sides are lowered, and an empty host never matches; without that test it would claim
  // every link. The host may stand anywhere in the link, its query included.
  auto has = [&](const std::string& h) { return !h.empty() && lower.find(util::text::to_lower(h)) != std::string::npos; };
  for (const auto& h : hosts.nuonuo_service)
    if (has(h)) {
      logger::log_lazy(Level::Debug, [&] { return "识别为诺诺发票链接，使用专门处理方法: " + url; });
      return download_nuonuo_invoice(d, url, metadata);
    }
  if (has(hosts.baiwang_short) || has(hosts.baiwang_preview)) {
    logger::log_lazy(Level::Debug, [&] { return "识别为百望发票链接，使用专门处理方法: " + url; });
    return download_baiwang_invoice(d, url, metadata);
  }
  if (!link_downloader::is_downloadable_mail_link(url, "")) {
    logger::log_lazy(Level::Debug, [&] { return "跳过非发票下载链接: " + url; });
    return failed("该链接不是发票链接，已跳过", true, DownloadStrategy::Direct);
  }
  auto direct = try_direct_download(d, url);
  if (direct) {
    logger::log_lazy(Level::Info,
                     [&] { return fmt::format("直接下载成功: {} ({} bytes)", direct->file_name, direct->file_size); });
    return rename_download_with_metadata(d.target_directory, std::move(*direct), metadata);
  }
  logger::log_lazy(Level::Debug, [&] { return fmt::format("直接下载失败: {} - {}", url, direct.error()); });
  // Reached after any direct failure, including a refused request. Past the deadline this try ends
  // inside http_get without contacting the host.
  auto parsed = try_static_parse(d, url);
  if (parsed) {
    logger::log_lazy(Level::Info,
                     [&] { return fmt::format("静态解析下载成功: {} ({} bytes)", parsed->file_name, parsed->file_size); });
    return rename_download_with_metadata(d.target_directory, std::move(*parsed), metadata);
  }
  logger::log_lazy(Level::Debug, [&] { return fmt::format("静态解析失败: {} - {}", url, parsed.error()); });
  logger::log_lazy(Level::Error, [&] { return "所有下载策略均失败: " + url; });
  // The strategies' own errors are only logged; the result carries this general text, and its
  // cause is filled in by smart_download_invoice_link.
  return failed("所有下载策略均失败", false, DownloadStrategy::Direct);
}

}  // namespace

SmartDownloadResult smart_download_invoice_link(const SmartDownloader& d, const std::string& url,
                                                const std::optional<MailMetadata>& metadata) {
  // Threads handle many links in turn, so the previous link's notes must go first. The deadline
  // flag stays, as it belongs to the guard.
  t_failure_cause = FailureCause::Final;
  t_host_unreachable = false;
  t_write_error.reset();
  SmartDownloadResult r = download_by_platform(d, url, metadata);
  // The larger enum value wins, so the order of FailureCause is its ranking: a time-out (MayPass)
  // followed by a failed save (LocalWrite) reports LocalWrite. A success ignores causes noted by
  // strategies that failed before it.
  if (!r.success) r.cause = std::max(r.cause, t_failure_cause);
  // A download fetched but not saved fails with the save's cause, whatever
  // the strategies tried after it.
  if (!r.success && r.cause == FailureCause::LocalWrite && t_write_error) r.error_message = t_write_error;
  return r;
}

ScopedDownloadDeadline::ScopedDownloadDeadline(std::chrono::steady_clock::time_point deadline) {
  t_download_deadline = deadline;
  t_deadline_reached = false;
}
// Only the deadline is cleared. The reached flag outlives the guard, so it can still be asked
// afterwards, until the next guard resets it.
ScopedDownloadDeadline::~ScopedDownloadDeadline() { t_download_deadline.reset(); }
std::optional<std::chrono::steady_clock::time_point> current_download_deadline() { return t_download_deadline; }
bool download_deadline_reached() { return t_deadline_reached; }
// Raises three notes together, so a caller that looks only at the host flag or the cause also
// learns of the deadline.
void note_download_deadline_reached() {
  t_deadline_reached = true;
  note_host_unreachable();
  note_failure_cause(FailureCause::MayPass);
}
void note_host_unreachable() { t_host_unreachable = true; }
bool noted_host_unreachable() { return t_host_unreachable; }
// Taking the maximum makes the order of notes irrelevant: MayPass noted after LocalWrite changes
// nothing.
void note_failure_cause(FailureCause cause) { t_failure_cause = std::max(t_failure_cause, cause); }
void note_write_failure(const std::string& error) {
  note_failure_cause(FailureCause::LocalWrite);
  // Later write errors don't replace the first, which is the text the failed download reports.
  if (!t_write_error) t_write_error = error;
}
FailureCause noted_failure_cause() { return t_failure_cause; }

}  // namespace kvr::smart_downloader
