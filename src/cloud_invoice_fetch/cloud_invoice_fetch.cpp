/*
 * Turns an invoice link from a mail into a saved PDF with the help of the cloud service. The link
 * is normalised for the idempotency key, then attempts run inside the token-refresh handshake;
 * each posts the link and receives either the PDF itself or JSON naming a URL that a second
 * request downloads. The bytes are then written to the output directory. Beside its error text, a
 * failure leaves thread-local marks saying whether a later try may pass and whether a login is
 * lacking, so callers must read them on the same thread before the next fetch resets them.
 */
#include "cloud_invoice_fetch/cloud_invoice_fetch.h"

#include "attachment_downloader/attachment_saving.h"
#include "cloud_session/cloud_errors.h"
#include "cloud_session/token_refresh.h"
#include "lib/os_error.h"
#include "logger/logger.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/file_name.h"
#include "util/http_client.h"
#include "util/json_reader.h"
#include "util/text.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace kvr::cloud_invoice_fetch {

namespace {

// Rust's optional-value form of the log lines: Some("name") or None.
std::string optional_form(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (char c : *v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

// A header value as text: visible ASCII and tab only, else nothing.
std::optional<std::string> text_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
  // The header list is wrapped in a throwaway Response to reuse its lookup, since a failed request
  // carries a bare list too.
  util::http::Response r;
  r.headers = headers;
  auto v = r.header(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v) {
    // One byte outside the range discards the whole value: a Content-Disposition with raw UTF-8
    // counts as absent, and the file is then named after the link.
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return v;
}

// Whether this thread's last failed fetch may pass on a later try, and
// whether a login would cure it.
thread_local bool t_failure_may_pass = false;
thread_local bool t_login_refused = false;  // of the attempt in hand
// Verdict on the whole handshake, set by fetch_invoice_for_link once the attempts are over,
// whereas t_login_refused covers a single attempt.
thread_local CloudLogin t_login = CloudLogin::None;

std::expected<FetchedInvoice, std::string> attempt(const cloud_session::CloudFullCredentials& c,
                                                   const InvoiceFetchRequest& request) {
  using Stage = util::http::Failure::Stage;
  util::http::Request post;
  post.method = "POST";
  std::string base = c.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  post.url = base + "/api/client/invoice/fetch";
  post.headers = {{"Authorization", "Bearer " + c.access_token}, {"Content-Type", "application/json"}};
  post.body = fetch_request_body(c, request);
  post.total_timeout = cloud_session::cloud_timings().invoice_request;
  auto reply = util::http::perform(post);
  // A request that could not even be built is not marked as one that may pass later.
  if (!reply && reply.error().stage == Stage::Build) return std::unexpected("http client: " + reply.error().message);
  // From here on a failure that a later try may pass says so.
  auto may_pass = [](std::string text) {
    t_failure_may_pass = true;
    return std::unexpected(std::move(text));
  };
  if (!reply && reply.error().stage == Stage::Send) return may_pass("invoice fetch request failed: " + reply.error().message);
  // A failure that gets this far still carries a status and headers. They are judged before the
  // body, so a refusal is reported as such even when its body was lost.
  const long status = reply ? reply->status : reply.error().status;
  const auto& headers = reply ? reply->headers : reply.error().headers;
  const std::string content_type = text_header(headers, "Content-Type").value_or("");
  const bool ok_status = status >= 200 && status <= 299;
  if (ok_status && content_type.find("application/pdf") != std::string::npos) {
    if (!reply) return may_pass("read pdf body: " + reply.error().message);
    auto disposition = text_header(headers, "Content-Disposition");
    return FetchedInvoice{std::move(reply->body), disposition ? content_disposition_file_name(*disposition) : std::nullopt};
  }
  if (!ok_status) {
    // An empty JSON object takes the place of an unreadable body, so that the refusal can still be
    // formed from the status.
    const std::string text = reply ? util::http::body_text(*reply) : std::string("{}");
    std::string refusal =
        "INVOICE_FETCH_FAILED: " + cloud_session::cloud_error_user_message(static_cast<std::uint16_t>(status), text);
    // Recorded before either return below, because a refusal that needs a login matters to the
    // caller whether or not it may also pass.
    t_login_refused = cloud_session::cloud_error_needs_login(static_cast<std::uint16_t>(status), text);
    if (cloud_session::cloud_error_may_pass(static_cast<std::uint16_t>(status), text)) return may_pass(std::move(refusal));
    return std::unexpected(std::move(refusal));
  }
  if (!reply) return may_pass("read fetch response: " + reply.error().message);
  auto json = util::json::read<InvoiceFetchJsonSuccess>(util::http::body_text(*reply));
  if (!json || !json->success || !json->download_url || json->download_url->empty()) {
    return std::unexpected(std::string("invoice fetch: unexpected success response format"));
  }
  util::http::Request get;
  // This request sets no Authorization header, so the access token is not sent to the download
  // URL. It gets the full time limit afresh, so one attempt may last about twice that limit.
  get.url = *json->download_url;
  get.total_timeout = post.total_timeout;
  auto pdf = util::http::perform(get);
  if (!pdf && pdf.error().stage != Stage::ReadBody) return may_pass("download pdf url failed: " + pdf.error().message);
  const long pdf_status = pdf ? pdf->status : pdf.error().status;
  // The status is checked before the lost-body case: a 404 is final even if its body broke off,
  // while a 503 may pass.
  if (pdf_status < 200 || pdf_status > 299) {
    std::string text = fmt::format("download pdf url HTTP {}", pdf_status);
    if (pdf_status >= 500) return may_pass(std::move(text));
    return std::unexpected(std::move(text));
  }
  if (!pdf) return may_pass("read pdf from url: " + pdf.error().message);
  return FetchedInvoice{std::move(pdf->body), json->file_name};
}

// The name of the saved file: the service's last path component when usable,
// otherwise the link's last segment with ".pdf", or download_<time>.pdf.
std::string target_name(const std::optional<std::string>& proposed, const std::string& link) {
  if (proposed) {
    std::string_view name = *proposed;
    // Only the part after the last slash or backslash counts, so a proposed name can't choose a
    // directory. A name ending in a slash leaves nothing, and the link is used instead.
    if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
    if (!name.empty() && name != "." && name != "..") return util::clean_file_name(name, "download.pdf");
  }
  std::string_view path = link;
  // The query and fragment go first, so that a slash or dot inside them is not taken for part of
  // the path.
  path = path.substr(0, path.find_first_of("?#"));
  if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
    path = path.substr(scheme + 3);
    auto slash = path.find('/');
    // Without a path after the host there is no segment, which keeps the host from becoming the
    // file name.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  std::string_view segment = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  if (!segment.empty()) {
    // The last extension is replaced: "/a/b.ofd?id=1" gives the segment "b.ofd", the stem "b" and
    // the name "b.pdf". A segment such as ".pdf" has an empty stem and falls through to the
    // time-based name.
    std::string stem(segment.substr(0, segment.rfind('.')));
    if (!stem.empty()) return util::clean_file_name(stem + ".pdf", "download.pdf");
  }
  return "download_" + util::Clock::local_now("%Y%m%d_%H%M%S") + ".pdf";
}

}  // namespace

// The key holds no time or random part, so a repeat after a token refresh sends the same one. It
// is 59 characters long: the 11 of the prefix and the first 48 of the 64 hex digits.
std::string idempotency_key(std::string_view account_id, std::string_view email_id, std::string_view normalized_url) {
  std::string input;
  input.append(account_id).append(email_id).append(normalized_url);
  return "link-fetch-" + util::sha256_hex(input).substr(0, 48);
}

std::string fetch_request_body(const cloud_session::CloudFullCredentials& c, const InvoiceFetchRequest& r) {
  nlohmann::json body = nlohmann::json::object();  // keys come out sorted
  body["idempotencyKey"] = idempotency_key(c.account_id, r.email_id, r.normalized_url);
  if (r.platform) body["platform"] = *r.platform;
  body["ticketType"] = r.ticket_type;
  // The link is sent as it was found in the mail; its normalised form serves the key alone.
  body["url"] = r.url;
  return util::json::compact(body);
}

std::optional<std::string> content_disposition_file_name(std::string_view value) {
  std::size_t start = 0;
  while (start <= value.size()) {
    // With no further semicolon the part runs to the end, and start then becomes size + 1, which
    // ends the loop. For attachment; filename="a.pdf" the first part ends at 10, the second starts
    // at 11 and yields a.pdf.
    const std::size_t end = std::min(value.find(';', start), value.size());
    std::string_view part = util::text::trim(value.substr(start, end - start));
    if (part.size() >= 9 && part.starts_with("filename=")) {
      part.remove_prefix(9);
      while (!part.empty() && part.front() == '"') part.remove_prefix(1);
      while (!part.empty() && part.back() == '"') part.remove_suffix(1);
      return std::string(part);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string normalize_invoice_link(std::string_view link) {
  const std::string trimmed(util::text::trim(link));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  // The flag lets libcurl parse schemes it has no support for. A link that still does not parse is
  // returned merely trimmed, so this function has no failure result.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return trimmed;
  }
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
    std::string lowered = host;
    curl_free(host);
    // Only ASCII letters of the host are lowered; the path keeps its case, since there it may
    // matter.
    for (char& ch : lowered) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    curl_url_set(u.get(), CURLUPART_HOST, lowered.c_str(), 0);
  }
  // Setting a part to null removes it, so links that differ only in their fragment share one
  // idempotency key.
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) return trimmed;
  // The text is copied because libcurl owns the buffer until curl_free. The loop after it strips
  // trailing slashes only while at least ten bytes remain.
  std::string out = full;
  curl_free(full);
  while (out.size() >= 10 && out.back() == '/') out.pop_back();
  return out;
}

std::expected<FetchedInvoice, std::string> fetch_invoice_from_cloud(const cloud_session::CloudFullCredentials& c,
                                                                    const InvoiceFetchRequest& request) {
  // The line gives the link's length rather than the link itself.
  logger::info(fmt::format("[CloudInvoiceFetch] POST fetch platform={} ticketType={} emailId={} url_len={}",
                           optional_form(request.platform), request.ticket_type, request.email_id,
                           request.url.size()));
  auto result = attempt(c, request);
  if (result) {
    logger::info(fmt::format("[CloudInvoiceFetch] ok bytes={} fileName={}", result->content.size(),
                             optional_form(result->file_name)));
  } else {
    logger::warn("[CloudInvoiceFetch] failed: " + result.error());
  }
  return result;
}

std::expected<FetchedInvoice, std::string> fetch_invoice_for_link(const lib::AppHandlePtr& app, const std::string& link,
                                                                  std::string_view ticket_type,
                                                                  std::string_view mail_id, std::string_view platform) {
  const InvoiceFetchRequest request{std::string(mail_id), normalize_invoice_link(link), link, std::string(ticket_type),
                                    std::string(platform)};
  t_failure_may_pass = false;
  t_login = CloudLogin::None;
  int attempts = 0;
  std::string first_error;
  auto r = cloud_session::call_with_full_token_refresh<FetchedInvoice>(
      app, [&](const cloud_session::CloudFullCredentials& c) {
        ++attempts;
        // Cleared for each attempt, so a login refusal that the token refresh cured does not count
        // against the last attempt.
        t_login_refused = false;
        auto fetched = fetch_invoice_from_cloud(c, request);
        // The first error is kept separately: together with the attempt count it shows below
        // whether the handshake stopped at an expired token without a second attempt.
        if (!fetched && attempts == 1) first_error = fetched.error();
        return fetched;
      });
  if (r) return r;
  // The handshake ends before any attempt when there is no session, and
  // after the first when the page did not answer (or the session could not
  // be read again): neither is the link's refusal.
  if (attempts == 0 || (attempts == 1 && cloud_session::is_token_expired_error(first_error)))
    t_login = CloudLogin::Missing;
  else if (t_login_refused)
    t_login = CloudLogin::Refused;
  // A missing or refused login says nothing final about the link, so the fetch counts as one that
  // may pass later.
  if (t_login != CloudLogin::None) t_failure_may_pass = true;
  return r;
}

bool last_fetch_failure_may_pass() { return t_failure_may_pass; }
CloudLogin last_fetch_login_failure() { return t_login; }

std::expected<CloudDownloadedFile, std::string> cloud_download_invoice(const lib::AppHandlePtr& app,
                                                                       const std::filesystem::path& output_dir,
                                                                       const std::string& link,
                                                                       std::string_view platform,
                                                                       const std::optional<CloudMailRef>& mail) {
  // Reset here as well as in fetch_invoice_for_link, because the two early returns below would
  // otherwise leave the marks of an earlier fetch on this thread.
  t_failure_may_pass = false;
  t_login = CloudLogin::None;
  if (!app) return std::unexpected(std::string("Cloud 发票下载需要应用上下文"));
  if (!mail) return std::unexpected(std::string("Cloud 发票下载需要邮件元数据"));
  auto fetched = fetch_invoice_for_link(app, link, mail->ticket_type, mail->mail_id, platform);
  if (!fetched) return std::unexpected(fetched.error());
  std::error_code ec;
  std::filesystem::create_directories(output_dir, ec);
  // The start of this text and of the save error below is matched by cause_of in
  // cloud_fetch_hook.cpp to recognise a local write failure; changing either means changing it
  // there too. A directory that already exists is no error.
  if (ec) return std::unexpected("创建输出目录失败: " + lib::os_error_text(ec));
  const std::string name = target_name(fetched->file_name, link);
  // Under a fresh private name: a file of the service's name stays untouched.
  auto target = attachment_downloader::write_fresh_file(output_dir, fetched->content);
  if (!target) return std::unexpected("保存 Cloud PDF 失败: " + lib::os_error_text(target.error()));
  // The path is the fresh private one on disk, while the name is the readable one from
  // target_name, so the two need not match.
  return CloudDownloadedFile{*target, name, fetched->content.size()};
}

}  // namespace kvr::cloud_invoice_fetch
