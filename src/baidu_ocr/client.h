// The OCR client of one batch of ticket files: the account keys, the cached
// access token and the HTTP client. Used by one operation at a time.
#pragma once

#include "baidu_ocr/http_client.h"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kvr::baidu_ocr {

// Where and whether the client may talk to the service. The pipeline fills it
// from the OCR runtime configuration; tests point base_url at a loopback fake.
struct BaiduOcrSettings {
  std::string base_url = "https://aip.baidubce.com";  // scheme and host, no trailing "/"
  bool enabled = true;  // switched off: nothing is sent and every call fails
  std::chrono::milliseconds request_timeout{60'000};  // overall, per request
};

// The settings a new client of the archive run starts from: process-wide,
// the real service by default; tests point base_url at a loopback fake.
BaiduOcrSettings default_ocr_settings();
void set_default_ocr_settings(BaiduOcrSettings settings);

// The error of every call made while OCR is switched off.
inline constexpr std::string_view kOcrDisabledText = "云端已关闭百度 OCR";
// The error of every call made by a client without both keys (blank counts
// as missing): nothing is sent, the service could only refuse.
inline constexpr std::string_view kOcrNotConfiguredText = "百度 OCR 未在 Admin 云端配置";

class BaiduOcrClient {
 public:
  // Keys are stored unchanged (no trimming, no check); the token cache starts empty.
  BaiduOcrClient(std::string api_key, std::string secret_key, BaiduOcrSettings settings = {});

  const BaiduOcrSettings& settings() const { return settings_; }
  OcrHttpClient& http() { return *http_; }
  // Texts that must never appear in a log line or an error text.
  std::vector<std::string> secrets() const;

  const std::optional<std::string>& cached_access_token() const { return cached_access_token_; }

  // Whether a request since the last take failed for a cause a later try
  // may pass: no answer (no connection, a time-out, a reply cut off) or an
  // HTTP 5xx. Taking it clears it.
  bool take_passing_failure() { return std::exchange(passing_failure_, false); }
  // Notes the outcome of one request: its reply status, or none at all.
  void note_request_outcome(std::optional<long> status) {
    if (!status || *status >= 500) passing_failure_ = true;
  }

 private:
  friend std::expected<std::string, std::string> baidu_ocr_access_token(BaiduOcrClient& client);

  std::string api_key_;
  std::string secret_key_;
  std::optional<std::string> cached_access_token_;
  std::optional<std::chrono::steady_clock::time_point> token_expires_at_;
  BaiduOcrSettings settings_;
  std::unique_ptr<OcrHttpClient> http_;
  bool passing_failure_ = false;
};

// A valid access token: the cached one while fresh (until 300 s before the
// announced expiry), otherwise a new one from the token endpoint. Errors:
// "获取百度OCR访问令牌失败: ", "解析百度OCR令牌响应失败: " or "百度OCR认证失败: ",
// or the switched-off or not-configured text. A failure leaves the cache as it was.
std::expected<std::string, std::string> baidu_ocr_access_token(BaiduOcrClient& client);

}  // namespace kvr::baidu_ocr
