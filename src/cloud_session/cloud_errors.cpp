/*
 * Turns refused cloud replies into user texts and into two decisions: may a later try pass, and
 * would a login help. In the invoice functions a recognised error code outweighs the HTTP status,
 * and the status decides when the body cannot be read or its code is not listed. The configuration
 * clients use only the plain message reader.
 */
#include "cloud_session/cloud_errors.h"

#include "util/text.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace kvr::cloud_session {

// A readable body without a message yields an empty string and not nullopt, so the caller still
// takes the message branch.
std::optional<std::string> config_error_message(std::string_view body) {
  auto parsed = util::json::read<ConfigErrorBody>(body);
  if (!parsed) return std::nullopt;
  return std::move(parsed->error.message);
}

std::string error_code_user_message(std::string_view code, std::string_view fallback) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kCodes = {{
      {"QUEUE_FULL", "服务繁忙，请稍后重试"},
      {"INVALID_URL", "发票链接格式无效"},
      {"LINK_EXPIRED", "发票链接已失效，请重新获取邮件"},
      {"RATE_LIMITED", "操作过于频繁，请稍后再试"},
      {"FETCH_TIMEOUT", "下载发票超时，请稍后重试"},
      {"RULE_NOT_FOUND", "当前票据类型暂不支持"},
      {"URL_NOT_ALLOWED", "不支持的发票链接来源"},
      {"PLATFORM_FETCH_FAILED", "第三方发票平台暂时无法访问，请稍后重试"},
  }};
  for (const auto& [c, m] : kCodes) {
    if (c == code) return std::string(m);
  }
  return std::string(fallback);
}

// The code is looked at first: a 400 with QUEUE_FULL may pass, while a 500 with INVALID_URL may
// not. A 404 without a code ends at the last line and is final.
bool cloud_error_may_pass(std::uint16_t status, std::string_view body) {
  std::string code;
  if (auto parsed = util::json::read<InvoiceErrorBody>(body); parsed && parsed->error.code) code = *parsed->error.code;
  for (std::string_view passing : {"QUEUE_FULL", "RATE_LIMITED", "FETCH_TIMEOUT", "PLATFORM_FETCH_FAILED"})
    if (code == passing) return true;
  for (std::string_view final_code : {"INVALID_URL", "LINK_EXPIRED", "RULE_NOT_FOUND", "URL_NOT_ALLOWED"})
    if (code == final_code) return false;
  return status >= 500 || status == 408 || status == 429;
}

// Same order as above: a 403 with TOKEN_EXPIRED needs a login, but a 401 with LINK_EXPIRED does
// not, since a new token would not revive the link.
bool cloud_error_needs_login(std::uint16_t status, std::string_view body) {
  std::string code;
  if (auto parsed = util::json::read<InvoiceErrorBody>(body); parsed && parsed->error.code) code = *parsed->error.code;
  for (std::string_view login : {"TOKEN_EXPIRED", "INVALID_TOKEN", "UNAUTHORIZED"})
    if (code == login) return true;
  for (std::string_view final_code : {"INVALID_URL", "LINK_EXPIRED", "RULE_NOT_FOUND", "URL_NOT_ALLOWED"})
    if (code == final_code) return false;
  return status == 401;
}

std::string status_user_message(std::uint16_t status) {
  switch (status) {
    case 408: return "下载发票超时，请稍后重试";
    case 429: return error_code_user_message("RATE_LIMITED", "操作过于频繁，请稍后再试");
    case 502: return "第三方发票平台暂时无法访问，请稍后重试";
    case 503: return "服务繁忙，请稍后重试";
    default: return fmt::format("发票下载失败（HTTP {}）", status);
  }
}

std::string cloud_error_user_message(std::uint16_t status, std::string_view body) {
  auto parsed = util::json::read<InvoiceErrorBody>(body);
  if (!parsed) return status_user_message(status);
  const auto& detail = parsed->error;
  // A blank message counts as absent. With status 503, an unlisted code and the message " ", the
  // result is the busy text of 503; a listed code would replace even a filled message.
  std::string fallback = detail.message && !util::text::trim(*detail.message).empty() ? *detail.message
                                                                                      : status_user_message(status);
  return error_code_user_message(detail.code.value_or(""), fallback);
}

}  // namespace kvr::cloud_session
