// The HTTP client of one OCR client: a single libcurl handle (TLS verified,
// connect and overall timeouts), POST only. Failure descriptions never hold
// the request address or any of the given secret texts.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::baidu_ocr {

struct OcrHttpReply {
  long status = 0;
  std::string body;
};

struct OcrHttpFailure {
  bool reply_started = false;  // the status line had arrived: the body read failed
  std::string description;
};

// "200 OK", "404 Not Found", ...; a code without a standard phrase gives the code alone.
std::string http_status_line(long status);

class OcrHttpClient {
 public:
  explicit OcrHttpClient(std::chrono::milliseconds overall_timeout);
  ~OcrHttpClient();
  OcrHttpClient(const OcrHttpClient&) = delete;
  OcrHttpClient& operator=(const OcrHttpClient&) = delete;

  // POSTs `body` with an optional Content-Type header (none when empty). The
  // texts in `secrets` are masked in any failure description. Not thread-safe:
  // one request at a time.
  std::expected<OcrHttpReply, OcrHttpFailure> post(const std::string& url, std::string_view content_type,
                                                   std::string_view body, const std::vector<std::string>& secrets);

 private:
  void* handle_ = nullptr;  // CURL*
  std::chrono::milliseconds timeout_;
};

// Removes every occurrence of each non-empty secret (and of its
// percent-encoded form) from `text`.
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace kvr::baidu_ocr
