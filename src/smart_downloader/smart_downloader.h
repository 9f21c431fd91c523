// The link downloader of one mail: turns an invoice link into a saved file
// through the e-invoice platform handlers (Nuonuo, Baiwang), a direct
// download or a download button of the link's page, then names the file
// after its mail. Requests follow only http and https (redirects too, at
// most 10), within the request time-out; an empty body is never saved.
#pragma once

#include "attachment_downloader/attachment_saving.h"
#include "email/email_type.h"
#include "lib/app_handle.h"
#include "ticket_classifier/file_kind.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::smart_downloader {

enum class DownloadStrategy { Direct, StaticParse, DynamicRender, ApiCall };
std::string_view strategy_name(DownloadStrategy s);

// Why a download failed, as the mail it came from sees it.
enum class FailureCause {
  Final,       // nothing more to fetch there: 404/410, a page without an invoice, no invoice link
  MayPass,     // no connection, a time-out, a server error (HTTP 5xx, 408, 429): a later try may get it
  NeedsLogin,  // the cloud service wants a login or a refresh the page did not give
  LocalWrite,  // fetched, but it could not be saved here (a full disk, an I/O error)
};

struct SmartDownloadResult {
  std::filesystem::path file_path;
  std::string file_name;
  std::optional<std::string> error_message;
  std::uint64_t file_size = 0;
  bool success = false;
  bool skipped = false;
  DownloadStrategy strategy = DownloadStrategy::Direct;
  FailureCause cause = FailureCause::Final;  // of a failure
  // What the offered name or the file's text told of its kind, once renamed
  // by its mail (download_ticket_kind); none: the mail's kind applies.
  std::optional<ticket_classifier::TicketFileKind> kind;
};

// The mail a link came from; decides the final file name.
struct MailMetadata {
  std::string mail_date;
  std::string mail_id;
  std::uint64_t sequence = 0;
  email::EmailType email_type = email::EmailType::OtherTicket;
  // The files the mail's run has written (none is ever taken by a download,
  // which takes a free name instead; the renamed download joins them), and
  // who keeps an existing file at one of the mail's names (see
  // claim_mail_file_path). Absent: no record, and no existing file is
  // replaced or taken.
  attachment_downloader::FilesWritten* written = nullptr;
  attachment_downloader::FileKeeperOf same_mail;
  // The run's note that the cloud login is not there (no session, a refresh
  // not answered): set by the cloud fetch that met it, and then no later
  // cloud fetch of the run is tried. Absent: every fetch asks for itself.
  bool* cloud_login_missing = nullptr;
};

// Request settings of every download (tests shorten the time-out).
struct DownloadSettings {
  std::chrono::milliseconds request_timeout{60'000};
  long max_redirects = 10;
  std::string user_agent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
      "Safari/537.36";
};
DownloadSettings download_settings();
void set_download_settings(DownloadSettings s);

// A deadline over every request that smart downloads on this thread make,
// for as long as the guard lives: a request started after it fails at once,
// a running one is aborted when it passes (its time-out is cut to what is
// left, and curl's progress callback checks it). Guards do not nest.
class ScopedDownloadDeadline {
 public:
  explicit ScopedDownloadDeadline(std::chrono::steady_clock::time_point deadline);
  ~ScopedDownloadDeadline();
  ScopedDownloadDeadline(const ScopedDownloadDeadline&) = delete;
  ScopedDownloadDeadline& operator=(const ScopedDownloadDeadline&) = delete;
};
// The deadline of this thread's guard, if any.
std::optional<std::chrono::steady_clock::time_point> current_download_deadline();
// Whether a request under this thread's guard was refused or ended because the
// deadline was reached (curl's clock and ours may differ by a moment, so the
// request's own outcome says so, not a later look at the clock).
bool download_deadline_reached();
void note_download_deadline_reached();
// What the requests and saves of this thread's smart download in hand met
// that a later try may not: the gravest of the causes noted since it began
// (Final when none was). The download's failure carries it.
void note_failure_cause(FailureCause cause);
FailureCause noted_failure_cause();
// Whether a request of this thread's smart download in hand did not reach
// its host at all (no name, no connection, refused, timed out): the host's
// other links of the run would only wait the same way.
void note_host_unreachable();
bool noted_host_unreachable();
// A save that failed here (LocalWrite): the download's failure carries the
// first such error text.
void note_write_failure(const std::string& error);

struct SmartDownloader {
  lib::AppHandlePtr app;  // may be null: the cloud fetch then refuses
  std::filesystem::path target_directory;
};

// Error: "创建HTTP客户端失败: " + cause.
std::expected<SmartDownloader, std::string> create_smart_downloader(std::filesystem::path target_directory,
                                                                    lib::AppHandlePtr app);

// Never fails: every outcome is a result.
SmartDownloadResult smart_download_invoice_link(const SmartDownloader& d, const std::string& url,
                                                const std::optional<MailMetadata>& metadata);

std::expected<SmartDownloadResult, std::string> try_direct_download(const SmartDownloader& d, const std::string& url);
std::expected<SmartDownloadResult, std::string> try_static_parse(const SmartDownloader& d, const std::string& url);
std::expected<SmartDownloadResult, std::string> download_button_target(const SmartDownloader& d, const std::string& link,
                                                                       DownloadStrategy strategy);

// Platform handlers.
SmartDownloadResult download_nuonuo_invoice(const SmartDownloader& d, const std::string& url,
                                            const std::optional<MailMetadata>& metadata);
std::expected<SmartDownloadResult, std::string> download_nuonuo_direct(const SmartDownloader& d, const std::string& url);
SmartDownloadResult download_baiwang_invoice(const SmartDownloader& d, const std::string& url,
                                             const std::optional<MailMetadata>& metadata);
std::expected<std::string, std::string> resolve_baiwang_short_link(const std::string& url);
std::string strip_invoice_fetch_error_prefix(std::string_view text);

// The cloud invoice fetch ("nuonuo" or "baiwang"): refuses without an
// application handle ("Cloud 发票下载需要应用上下文") or metadata ("Cloud
// 发票下载需要邮件元数据"), and once the run noted the cloud login missing
// (kCloudLoginMissing, NeedsLogin), then asks the installed fetcher, which saves the
// PDF in the target directory. Until the cloud service is plugged in with
// set_cloud_invoice_fetcher, it answers "INVOICE_FETCH_FAILED: 云端发票下载服务未配置".
inline constexpr std::string_view kCloudLoginMissing = "需要登录云端账户后才能下载此发票";
using CloudInvoiceFetcher = std::function<std::expected<SmartDownloadResult, std::string>(
    const SmartDownloader&, const std::string& url, std::string_view platform, const MailMetadata&)>;
void set_cloud_invoice_fetcher(CloudInvoiceFetcher fetcher);
std::expected<SmartDownloadResult, std::string> fetch_invoice_through_cloud(const SmartDownloader& d,
                                                                            const std::string& url,
                                                                            std::string_view platform,
                                                                            const std::optional<MailMetadata>& metadata);

// The downloads (direct, button, platform, cloud) write their bytes to a
// private file of the target directory (attachment_downloader::
// write_fresh_file), never under the server's name, so no file there is
// removed to make room; the record's file_name is the server's name.
// Error: "保存文件失败: " + cause (noted as a LocalWrite cause).
std::expected<std::filesystem::path, std::string> save_download(const std::filesystem::path& directory,
                                                                std::string_view bytes);

// Gives a saved download its mail's name <date>-<label>-<mail id>-<sequence>.<ext>
// in `directory` by attachment_downloader::place_mail_file (the file that
// already holds the same bytes taken as saved, nothing replaced that is not
// the mail's own); when it cannot, a failure (LocalWrite, noted) and the
// private file removed. A download that
// already has the final name stays where it is. Without metadata a private
// download takes the server's name where that is free, else a free
// " (N)" form of it; any other record is unchanged.
SmartDownloadResult rename_download_with_metadata(const std::filesystem::path& directory, SmartDownloadResult result,
                                                  const std::optional<MailMetadata>& metadata);

}  // namespace kvr::smart_downloader
