/*
 * Runs one blocking GET through libcurl and turns it into an HttpAnswer or an error text. Curl's
 * callbacks collect headers and body in a Received on http_get's stack, and the answer is built
 * from it once the transfer has ended. The thread's download deadline shortens the time-out and is
 * polled during the transfer. What went wrong is also noted in the smart downloader's thread
 * state, so a caller that drops the error text doesn't lose the cause.
 */
#include "smart_downloader/http_fetch.h"

#include "smart_downloader/smart_downloader.h"
#include "util/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace kvr::smart_downloader::detail {
namespace {

// Curl's callbacks fill this through a raw pointer, so it must outlive curl_easy_perform.
struct Received {
  std::vector<std::pair<std::string, std::string>> headers;  // of the latest answer
  std::string body;
};

// Curl calls this once per header line, and the text isn't null-terminated. Any return other than
// size * n makes curl end the transfer with an error, so ignored lines report the full length too.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Received*>(user);
  std::string_view line(data, size * n);
  // A status line opens a new answer. With redirects followed, a 302 and then a 200 both pass
  // through here, and clearing keeps the 302's Location and body out of the result.
  if (line.starts_with("HTTP/")) {
    r->headers.clear();
    r->body.clear();
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is dropped here.
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  // "Location: /a" with its line end is stored as "Location" and "/a": blanks go from the front,
  // CR and LF from the back.
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  r->headers.emplace_back(std::move(name), std::string(value));
  return size * n;
}

// A body may arrive in several pieces, hence the append. The bytes may include nulls.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Received*>(user)->body.append(data, size * n);
  return size * n;
}

// Header names ignore case, and HTTP/2 sends them in lower case. Of repeated headers the earliest
// wins.
std::optional<std::string> first(const Received& r, const char* name) {
  for (const auto& [k, v] : r.headers)
    if (::strcasecmp(k.c_str(), name) == 0) return v;
  return std::nullopt;
}

}  // namespace

bool visible_ascii(const std::string& s) {
  // The unsigned type matters: as a signed char, a UTF-8 byte would be negative. An empty string
  // passes.
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

std::string answer_content_type(const HttpAnswer& a) {
  // A header that is present but empty passes the test and comes back as empty text, not as the
  // default type.
  if (!a.content_type || !visible_ascii(*a.content_type)) return "application/octet-stream";
  return *a.content_type;
}

std::optional<std::string> answer_disposition(const HttpAnswer& a) {
  if (!a.content_disposition || !visible_ascii(*a.content_disposition)) return std::nullopt;
  return a.content_disposition;
}

namespace {
// Aborts the transfer once the thread's download deadline has passed.
int deadline_progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* deadline = static_cast<const std::chrono::steady_clock::time_point*>(clientp);
  // A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which http_get reads as the
  // deadline.
  return std::chrono::steady_clock::now() >= *deadline ? 1 : 0;
}

// Transport failures a later try may not meet: no name, no connection, a
// time-out, a connection cut.
bool may_pass(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    // The deadline check is the one callback that aborts, so this code means the time ran out.
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

}  // namespace

std::expected<HttpAnswer, std::string> http_get(const std::string& url, bool follow_redirects) {
  // One copy of the settings serves the whole request, so a change made meanwhile doesn't affect
  // it.
  DownloadSettings s = download_settings();
  return http_get(url, follow_redirects, GetOptions{s.request_timeout, s.max_redirects, std::move(s.user_agent)});
}

std::expected<HttpAnswer, std::string> http_get(const std::string& url, bool follow_redirects,
                                                const GetOptions& settings) {
  static std::once_flag once;
  // Global initialisation must happen once, before any handle is made, even when several threads
  // start their first request together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("无法创建请求");
  Received received;
  // Curl writes details here during the transfer. It starts empty so that the error return can
  // tell whether there are any.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, settings.max_redirects);
  auto timeout = settings.request_timeout;
  const auto deadline = current_download_deadline();
  bool timeout_is_deadline = false;
  if (deadline) {
    // Rounding goes toward zero, so less than one millisecond left counts as none and is refused
    // below. That also keeps 0 from reaching CURLOPT_TIMEOUT_MS, where it would mean no time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    // A request ended by the deadline's time-out may end a millisecond short
    // of it: the download is over all the same, and no further request of
    // it may reach the host again.
    if (left.count() <= 0 || download_deadline_reached()) {
      note_download_deadline_reached();
      return std::unexpected("下载已超过整体时限");
    }
    // With a 60000 ms request time-out and 2500 ms left, the request gets 2500 and a time-out
    // counts as the deadline. With 90000 ms left it gets 60000, and a time-out only means a slow
    // host.
    timeout_is_deadline = left < timeout;
    timeout = std::min(timeout, left);
    // Curl calls the progress callback only when NOPROGRESS is off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, deadline_progress);
    // Points into the local optional, which stays alive until the transfer is over.
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &*deadline);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, settings.user_agent.c_str());
  // Keeps curl from using signals for time-outs, which would be unsound with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &received);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  CURLcode rc = curl_easy_perform(c);
  if ((rc == CURLE_OPERATION_TIMEDOUT && timeout_is_deadline) || (rc == CURLE_ABORTED_BY_CALLBACK && deadline))
    note_download_deadline_reached();
  if (rc != CURLE_OK) {
    if (may_pass(rc)) note_failure_cause(FailureCause::MayPass);
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT ||
        rc == CURLE_OPERATION_TIMEDOUT)
      note_host_unreachable();
    return std::unexpected(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  HttpAnswer a;
  // An HTTP error status isn't a transport error: a 404 returns as a normal answer with its status
  // and body.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  // A server error, a request time-out or a rate limit may be gone at the
  // next try; a 404 or 410 stays.
  if (a.status >= 500 || a.status == 408 || a.status == 429) note_failure_cause(FailureCause::MayPass);
  a.content_type = first(received, "Content-Type");
  a.content_disposition = first(received, "Content-Disposition");
  a.location = first(received, "Location");
  a.body = std::move(received.body);
  return a;
}

}  // namespace kvr::smart_downloader::detail
