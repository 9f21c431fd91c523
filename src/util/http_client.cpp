/*
 * Performs HTTP requests through libcurl, following redirects itself, and offers helpers that read
 * the reply's headers and text. Each hop gets a fresh curl handle and a fresh record, which the
 * callbacks fill while the transfer runs and which then becomes either the response or the
 * failure. Redirects are not left to curl, so every target passes the same transport check as the
 * first URL and credentials can be dropped when the origin changes. Text decoding takes the
 * charset from the content type and ends in valid UTF-8.
 */
#include "util/http_client.h"

#include "util/text.h"
#include "util/utf8.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace kvr::util::http {

using namespace std::string_view_literals;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The casts to unsigned char matter: std::tolower is undefined for negative char values, which
  // bytes above 0x7F can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void global_init() {
  // curl_global_init should run once before any transfer; call_once also makes concurrent first
  // requests wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h) return std::nullopt;
  const std::string text(url);
  // Without flags curl guesses no scheme, so a URL that lacks one is rejected here.
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  // The string curl returns belongs to the caller, so it is copied and then released with
  // curl_free.
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(h.get(), part, &v, flags) != CURLUE_OK) return false;
    out = v;
    curl_free(v);
    return true;
  };
  if (!get(CURLUPART_SCHEME, parts.scheme, 0) || !get(CURLUPART_HOST, parts.host, 0)) return std::nullopt;
  get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  // Scheme and host ignore case; lowering them here lets the callers compare with plain ==.
  parts.scheme = lower(parts.scheme);
  parts.host = lower(parts.host);
  return parts;
}

// Judges the host by its text alone, without a DNS lookup. A name that merely begins with "127."
// is refused at its first letter, and an IPv6 host is expected in the brackets that curl's URL
// parser keeps.
bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// The default port is filled in by parse_url, so an https URL without a port matches one with
// :443. A URL that cannot be parsed matches nothing, which makes the caller drop the credentials.
bool same_origin(std::string_view a, std::string_view b) {
  auto x = parse_url(a), y = parse_url(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

// What one hop collected while curl ran.
struct Exchange {
  long status = 0;
  bool head_done = false;  // the final reply head (not 1xx) is complete
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool stopped = false;  // the sink asked to stop reading
  const std::function<bool()>* cancelled = nullptr;
  bool aborted = false;  // `cancelled` answered true
};

// libcurl calls this often while data moves and about once a second while
// none does, so a cancel is seen even when the peer stalls.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  // Both tests are needed: the pointer may be unset, and the function it points to may be empty.
  if (ex->cancelled != nullptr && *ex->cancelled && (*ex->cancelled)()) {
    ex->aborted = true;
    // A non-zero result makes curl abort the transfer; the flag lets perform report this as a
    // cancel.
    return 1;
  }
  return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // One transfer can bring several heads, such as a 100 Continue before the final reply. Each
    // status line starts afresh, so that only the last head's fields remain.
    ex->headers.clear();
    ex->head_done = false;
    const auto sp = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the three characters after the first space give 404; a line
    // without a space gives 0.
    ex->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    // The blank line closes a head. After a 1xx head the real reply is still to come, so that one
    // does not count as done.
    if (ex->status >= 200 || ex->status == 0) ex->head_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // The sink sees 2xx bodies only. Error and redirect bodies are collected in ex.body, so a caller
  // that streams can still read an error text.
  if (ex->sink != nullptr && *ex->sink && ex->status >= 200 && ex->status < 300) {
    if (!(*ex->sink)(std::string_view(data, size * n))) {
      ex->stopped = true;
      return 0;  // curl ends the transfer with a write error, read as a stop below
    }
    return size * n;
  }
  ex->body.append(data, size * n);
  return size * n;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  // Names match in any case, and the first of several equal names wins.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

bool transport_allowed(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && loopback_host(parts->host);
}

std::expected<Response, Failure> perform(const Request& request) {
  global_init();
  // Checked once for all hops, since redirects only remove headers. The sv suffix keeps the final
  // NUL in the searched sets; a plain C string would end before it.
  for (const auto& [k, v] : request.headers) {
    // A line break in a header would start a header of its own; the value
    // (perhaps a token) is not repeated in the message.
    if (k.find_first_of("\r\n:\0"sv) != std::string::npos || v.find_first_of("\r\n\0"sv) != std::string::npos) {
      return std::unexpected(Failure{Failure::Stage::Send, fmt::format("invalid value for header {}", k)});
    }
  }
  std::string url = request.url;
  // URL, headers and method are working copies that redirects change. A header removed for one hop
  // therefore stays removed for all later ones.
  auto headers = request.headers;
  std::string method = request.method;
  for (int hop = 0;; ++hop) {
    if (!transport_allowed(url)) {
      return std::unexpected(Failure{Failure::Stage::Send,
                                     "URL not allowed (only https, or http to this machine): scheme or host refused"});
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(Failure{Failure::Stage::Build, "cannot create a curl handle"});
    CURL* h = curl.get();
    Exchange ex;
    // This pointer is never null even when the caller gave no sink, which is why on_body also
    // tests the function itself.
    ex.sink = &request.on_body_piece;
    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    // A body-less POST still says how long its body is.
    if (method == "POST") list = curl_slist_append(list, "Expect:");
    // Takes over the finished list, so it is freed on every way out of this hop, the continue for
    // a redirect included.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, &curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from following redirects, so that the loop can check each target and adjust
    // headers and method first.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops curl from using signals for timeouts, which would be unsuitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    if (request.cancelled) {
      // Asked before each hop, so a cancel that is already known opens no connection.
      if (request.cancelled()) {
        Failure failure{Failure::Stage::Send, "cancelled"};
        failure.cancelled = true;
        return std::unexpected(std::move(failure));
      }
      ex.cancelled = &request.cancelled;
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
      // curl leaves progress reporting off by default; without this line on_progress would never
      // be called.
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // curl keeps this pointer without copying the body, so request.body must stay unchanged
      // during the transfer. The explicit size lets the body contain NUL bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(h);
    // A write error with ex.stopped set is the sink's own request to stop, so it goes on as a
    // normal reply.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.stopped)) {
      std::string message = errbuf[0] != 0 ? fmt::format("{} ({})", curl_easy_strerror(rc), errbuf)
                                            : std::string(curl_easy_strerror(rc));
      // The stage tells the caller whether a complete final head had arrived. Only then are the
      // status and headers below filled in.
      Failure failure{ex.head_done ? Failure::Stage::ReadBody : Failure::Stage::Send, std::move(message)};
      failure.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
      failure.cancelled = ex.aborted;
      failure.connect_failed =
          rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY;
      if (ex.head_done) {
        failure.status = ex.status;
        failure.headers = std::move(ex.headers);
      }
      return std::unexpected(std::move(failure));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    // With following turned off, curl reports here the absolute URL it would have gone to, or
    // null. The string belongs to the handle, so it is copied before the handle goes away.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    // With max_redirects at 3, hops 0 to 2 may follow and hop 3 returns its 3xx reply as an
    // ordinary response, not a failure. A 304 without a target is returned the same way.
    if (status >= 300 && status < 400 && next != nullptr && hop < request.max_redirects) {
      std::string target = next;
      if (!same_origin(url, target)) {
        std::erase_if(headers, [](const auto& kv) { return iequals(kv.first, "authorization"); });
      }
      // 303 (and, as browsers do, 301/302 after a POST) turn into a GET.
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) method = "GET";
      url = std::move(target);
      continue;
    }
    return Response{status, std::move(ex.headers), std::move(ex.body)};
  }
}

std::optional<std::string_view> reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {410, "Gone"}, {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  // Codes outside the table give no value, so callers must handle that case. The phrases are
  // literals, so the returned view stays valid.
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return std::nullopt;
}

std::string content_type_charset(std::string_view content_type) {
  std::size_t at = 0;
  while ((at = content_type.find(';', at)) != std::string_view::npos) {
    // Moves past the semicolon, which skips the media type and lets the next search find the
    // following parameter.
    ++at;
    std::string_view param = content_type.substr(at);
    param = param.substr(0, param.find(';'));
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    // 8 is the length of "charset=". An empty value is passed over and the search goes on;
    // text/html; Charset="GBK" gives gbk.
    if (param.size() > 8 && iequals(param.substr(0, 8), "charset=")) {
      std::string_view v = param.substr(8);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return lower(v);
    }
  }
  return "";
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  // The names are compared in lower case, the form content_type_charset returns. No charset is
  // treated as UTF-8.
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8::to_valid(bytes);
  const auto text = kvr::util::text::charset_to_utf8(bytes, std::string(charset).c_str(), false);
  // If the conversion gives no result, the original bytes are read as UTF-8, so the caller gets
  // text instead of an error.
  return utf8::to_valid(text ? *text : bytes);
}

std::string body_text(const Response& response) {
  return decode_text(response.body, content_type_charset(response.header("Content-Type").value_or("")));
}

}  // namespace kvr::util::http
