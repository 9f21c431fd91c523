/*
 * Sends POST requests over one reused libcurl handle and turns transport errors into descriptions
 * fit for a log. Each request resets the handle, sets its options again and collects the body and
 * the arrival of a status line through callbacks. A completed exchange is a reply whatever its
 * HTTP status; only a libcurl error becomes a failure. Failure texts first lose their URL queries
 * and then have the given secrets masked.
 */
#include "baidu_ocr/http_client.h"

#include "baidu_ocr/form.h"
#include "util/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace kvr::baidu_ocr {

namespace {

size_t write_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl aborts the transfer if a callback returns anything but the number of bytes it was
  // given.
  return size * count;
}

struct HeaderState {
  bool started = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  // libcurl passes header lines one at a time, the status line among them, so this prefix marks
  // the start of a reply.
  if (line.starts_with("HTTP/")) static_cast<HeaderState*>(user)->started = true;
  return size * count;
}

// Drops the part of a description from the first URL query on: a failure
// text of libcurl may quote the address it was given.
std::string without_queries(std::string text) {
  for (std::size_t at = text.find("http"); at != std::string::npos; at = text.find("http", at + 1)) {
    const std::size_t q = text.find('?', at);
    if (q == std::string::npos) break;
    std::size_t end = q;
    while (end < text.size() && text[end] != ' ' && text[end] != '\'' && text[end] != '"') ++end;
    text.erase(q, end - q);
  }
  return text;
}

}  // namespace

std::string http_status_line(long status) {
  if (auto phrase = util::http::reason_phrase(status)) return fmt::format("{} {}", status, *phrase);
  return fmt::format("{}", status);
}

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // find() matches an empty string at once, so an empty secret would keep the replacing loop
    // below from ending.
    if (secret.empty()) continue;
    // Both forms are needed because a URL carries the encoded one: a key "a=b" appears there as
    // "a%3Db".
    for (const std::string& form : {secret, percent_encode(secret)}) {
      for (std::size_t at; (at = text.find(form)) != std::string::npos;) text.replace(at, form.size(), "***");
    }
  }
  return text;
}

OcrHttpClient::OcrHttpClient(std::chrono::milliseconds overall_timeout) : timeout_(overall_timeout) {
  static std::once_flag init;
  // The global set-up must run once per process, however many clients are created and from
  // whichever threads.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  handle_ = curl_easy_init();
  if (!handle_) {
    fmt::print(stderr, "创建百度OCR HTTP客户端失败\n");
    std::abort();
  }
}

OcrHttpClient::~OcrHttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

std::expected<OcrHttpReply, OcrHttpFailure> OcrHttpClient::post(const std::string& url, std::string_view content_type,
                                                                 std::string_view body,
                                                                 const std::vector<std::string>& secrets) {
  CURL* h = static_cast<CURL*>(handle_);
  // Clears the options of the previous request, which point to that call's local variables, but
  // keeps the open connections for reuse.
  curl_easy_reset(h);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  OcrHttpReply reply;
  HeaderState headers;
  curl_slist* header_list = nullptr;
  // An empty type sends no Content-Type at all (libcurl would add its form type to any POST).
  header_list = curl_slist_append(header_list, fmt::format("Content-Type:{}{}", content_type.empty() ? "" : " ",
                                                           content_type).c_str());
  // libcurl adds "Expect: 100-continue" to large bodies; the service does not need the round trip.
  header_list = curl_slist_append(header_list, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so the view must stay valid until the transfer ends. The size
  // is passed separately because a view need not end in a zero byte and may contain some.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as a plain 3xx reply, so the query with its keys or token is not sent on
  // to another address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for time-outs, which is needed in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Connecting gets at most 15 s of the overall time: 60000 ms gives 15000, 5000 ms stays 5000.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(timeout_.count(), 15000)));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
  const CURLcode rc = curl_easy_perform(h);
  // The list must live through the transfer and is freed before the branches, so both outcomes
  // release it.
  curl_slist_free_all(header_list);
  if (rc != CURLE_OK) {
    std::string description = error_buffer[0] ? fmt::format("{} ({})", curl_easy_strerror(rc), error_buffer)
                                              : std::string(curl_easy_strerror(rc));
    // Any partly received body is dropped here; started tells the caller that a reply had begun.
    return std::unexpected(OcrHttpFailure{headers.started, mask_secrets(without_queries(description), secrets)});
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace kvr::baidu_ocr
