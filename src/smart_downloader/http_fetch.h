// One GET request for the link downloaders (internal to the area), with
// libcurl: http and https only, redirects as asked, the request time-out,
// the headers of the last answer kept raw.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace kvr::smart_downloader::detail {

struct HttpAnswer {
  long status = 0;
  std::optional<std::string> content_type;         // first Content-Type value, raw
  std::optional<std::string> content_disposition;  // first Content-Disposition value, raw
  std::optional<std::string> location;             // first Location value, raw
  std::string body;
};

// The client settings of one request.
struct GetOptions {
  std::chrono::milliseconds request_timeout{60'000};
  long max_redirects = 10;
  std::string user_agent;
};

// Error: the client's description (curl's text). The first form uses the
// smart downloader's settings.
std::expected<HttpAnswer, std::string> http_get(const std::string& url, bool follow_redirects);
std::expected<HttpAnswer, std::string> http_get(const std::string& url, bool follow_redirects,
                                                const GetOptions& options);

// Visible ASCII and tab only.
bool visible_ascii(const std::string& s);

// The content type by the header rules: missing or not visible ASCII gives
// "application/octet-stream"; the disposition only when visible ASCII.
std::string answer_content_type(const HttpAnswer& a);
std::optional<std::string> answer_disposition(const HttpAnswer& a);

}  // namespace kvr::smart_downloader::detail
