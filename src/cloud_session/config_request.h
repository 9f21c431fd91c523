// The GET that both runtime-configuration clients make: base URL + path,
// bearer token, JSON accepted, the configuration timeout; non-2xx replies
// worded from the message-only error body or the bare status.
#pragma once

#include "cloud_session/cloud_session.h"

#include <expected>
#include <string>
#include <string_view>

namespace kvr::cloud_session {

// The texts one client puts before each kind of failure.
struct ConfigRequestTexts {
  std::string_view request_failed;  // "请求 OCR 配置失败: " + client error
  std::string_view read_failed;     // "读取 OCR 配置响应失败: " + client error
  std::string_view unavailable;     // "云端 OCR 配置不可用: " + message of the error body
  std::string_view status_failed;   // "云端 OCR 配置请求失败: HTTP " + status
};

// The body text of a 2xx reply (decoded by its charset), or the worded failure.
std::expected<std::string, std::string> get_cloud_config_text(const CloudApiCredentials& credentials,
                                                              std::string_view path, const ConfigRequestTexts& texts);

}  // namespace kvr::cloud_session
