// The cloud service's JSON error bodies and the user messages of a refused
// invoice fetch. Two forms: the configuration clients read only `message`
// (required `error` object, message empty when absent, null refused); the
// invoice fetch reads optional `code` and `message`.
#pragma once

#include "util/json_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::cloud_session {

// Message-only form (runtime configuration clients).
struct ConfigErrorDetail {
  std::string message;
};
struct ConfigErrorBody {
  ConfigErrorDetail error;
};
constexpr auto json_record(std::type_identity<ConfigErrorDetail>) {
  using namespace util::json;
  return record<ConfigErrorDetail>("ApiErrorDetail", field_or_default("message", &ConfigErrorDetail::message));
}
constexpr auto json_record(std::type_identity<ConfigErrorBody>) {
  using namespace util::json;
  return record<ConfigErrorBody>("ApiErrorBody", field("error", &ConfigErrorBody::error));
}

// The message of a message-only error body, or nullopt when `body` has not that form.
std::optional<std::string> config_error_message(std::string_view body);

// Invoice-fetch form.
struct InvoiceErrorDetail {
  std::optional<std::string> code;
  std::optional<std::string> message;
};
struct InvoiceErrorBody {
  InvoiceErrorDetail error;
};
constexpr auto json_record(std::type_identity<InvoiceErrorDetail>) {
  using namespace util::json;
  return record<InvoiceErrorDetail>("ApiErrorDetail", field("code", &InvoiceErrorDetail::code),
                                    field("message", &InvoiceErrorDetail::message));
}
constexpr auto json_record(std::type_identity<InvoiceErrorBody>) {
  using namespace util::json;
  return record<InvoiceErrorBody>("ApiErrorBody", field("error", &InvoiceErrorBody::error));
}

// The user message of a refused invoice fetch: a known code's message, else
// the service's non-blank message, else the status's.
std::string cloud_error_user_message(std::uint16_t status, std::string_view body);
// Whether a refused invoice fetch may pass on a later try: a code that says
// so (busy, rate-limited, timed out, the platform unreachable), else a 5xx,
// 408 or 429 without a code of the link's own refusal.
bool cloud_error_may_pass(std::uint16_t status, std::string_view body);
// Whether a refused invoice fetch is one a login or a token refresh cures:
// HTTP 401 or a token or authorisation code (TOKEN_EXPIRED, INVALID_TOKEN,
// UNAUTHORIZED), unless the code is one of the link's own final refusals.
bool cloud_error_needs_login(std::uint16_t status, std::string_view body);
// 408, 429, 502, 503 have their own; others "发票下载失败（HTTP <status>）".
std::string status_user_message(std::uint16_t status);
// The message of a known code ("QUEUE_FULL", ...), else `fallback`.
std::string error_code_user_message(std::string_view code, std::string_view fallback);

}  // namespace kvr::cloud_session
