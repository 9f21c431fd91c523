// The cloud invoice fetch: the product's cloud service fetches an e-invoice
// link of a platform (Nuonuo, Baiwang) and answers the PDF itself or a JSON
// pointer to it; the smart downloader's cloud strategy stores the PDF.
// Log tag "[CloudInvoiceFetch]". The bearer token goes only to the cloud
// endpoint, never to a download URL.
#pragma once

#include "cloud_session/cloud_session.h"
#include "lib/app_handle.h"
#include "util/json_reader.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::cloud_invoice_fetch {

struct InvoiceFetchRequest {
  std::string email_id;
  std::string normalized_url;  // only for the idempotency key
  std::string url;             // the link as found, sent to the service
  std::string ticket_type;     // "hotel_invoice", "train_ticket", ...
  std::optional<std::string> platform;
};

struct InvoiceFetchJsonSuccess {
  bool success = false;
  std::optional<std::string> file_name;
  std::optional<std::string> download_url;
};
constexpr auto json_record(std::type_identity<InvoiceFetchJsonSuccess>) {
  using namespace util::json;
  using J = InvoiceFetchJsonSuccess;
  return record<J>("InvoiceFetchJsonSuccess", field_or_default("success", &J::success),
                   field("fileName", &J::file_name), field("downloadUrl", &J::download_url));
}

struct FetchedInvoice {
  std::string content;  // PDF bytes, possibly empty
  std::optional<std::string> file_name;
};

// "link-fetch-" + the first 24 bytes of SHA-256(account + mail + link) in hex.
std::string idempotency_key(std::string_view account_id, std::string_view email_id, std::string_view normalized_url);
// {"idempotencyKey","platform"?,"ticketType","url"}: compact, keys sorted.
std::string fetch_request_body(const cloud_session::CloudFullCredentials& c, const InvoiceFetchRequest& r);
// The "filename=" part of a Content-Disposition value, quotes removed.
std::optional<std::string> content_disposition_file_name(std::string_view value);
// Trimmed, host lower-cased, fragment removed, trailing "/" removed while
// at least 10 bytes remain; a text that is no URL is only trimmed.
std::string normalize_invoice_link(std::string_view link);

// One attempt: POST <base>/api/client/invoice/fetch, then the optional GET of
// the download URL. A refusal is "INVOICE_FETCH_FAILED: " + user message.
std::expected<FetchedInvoice, std::string> fetch_invoice_from_cloud(const cloud_session::CloudFullCredentials& c,
                                                                    const InvoiceFetchRequest& request);

// The link through the full-credentials token-refresh handshake.
// last_fetch_failure_may_pass() then tells whether its failure is one a later
// try may pass: the service or the file's address not reached or cut off, a
// 5xx, or a refusal that says so (busy, rate-limited, timed out, the
// platform unreachable); a refusal of the link itself is final.
std::expected<FetchedInvoice, std::string> fetch_invoice_for_link(const lib::AppHandlePtr& app, const std::string& link,
                                                                  std::string_view ticket_type,
                                                                  std::string_view mail_id, std::string_view platform);
bool last_fetch_failure_may_pass();
// What this thread's last failed fetch said of the cloud login: None; Refused
// (the service refused the token, after any refresh); Missing (no session
// to read, or the page did not answer the refresh in time). Both may pass
// once the user logs in.
enum class CloudLogin { None, Refused, Missing };
CloudLogin last_fetch_login_failure();

// The mail a link came from, as the cloud fetch needs it: its id and the
// ticket type code of its mail type (hotel_invoice, hotel_folio,
// train_ticket, flight_itinerary for flight tickets and itineraries,
// dining_invoice, ride_hailing_invoice, other).
struct CloudMailRef {
  std::string mail_id;
  std::string ticket_type;
};

struct CloudDownloadedFile {
  std::filesystem::path file_path;
  std::string file_name;
  std::uint64_t file_size = 0;
};

// Fetches the link and stores the PDF in `output_dir` under a fresh private
// name (attachment_downloader::write_fresh_file: no file there is removed or
// replaced); `file_name` is the service's file name (its last component
// only) or a name from the link ending in ".pdf", for the name the file then
// takes. Errors: "Cloud 发票下载需要应用上下文", "Cloud 发票下载需要邮件元数据",
// the fetch's, "创建输出目录失败: ", "保存 Cloud PDF 失败: ".
std::expected<CloudDownloadedFile, std::string> cloud_download_invoice(const lib::AppHandlePtr& app,
                                                                       const std::filesystem::path& output_dir,
                                                                       const std::string& link,
                                                                       std::string_view platform,
                                                                       const std::optional<CloudMailRef>& mail);

}  // namespace kvr::cloud_invoice_fetch
