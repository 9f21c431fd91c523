/*
 * Obtains and caches the access token, and sends recogniser requests with it. A request first asks
 * for the token, which comes from the client's cache or from the token endpoint, then posts the
 * Base64 file as a form and hands back the raw reply. Both kinds of request record their outcome
 * on the client, so that a batch can tell a passing failure from a lasting one. HTTP error
 * statuses are not turned into errors here: the body goes on to the JSON reader.
 */
#include "baidu_ocr/client.h"

#include "util/setting.h"

#include "baidu_ocr/form.h"
#include "baidu_ocr/request.h"
#include "hotel_stay/stay_text.h"
#include "logger/logger.h"
#include "util/codec.h"
#include "util/json_reader.h"
#include "util/text.h"

#include <fmt/format.h>

namespace kvr::baidu_ocr {

namespace {

struct AccessTokenResponse {
  std::string access_token;
  std::uint32_t expires_in = 0;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

constexpr auto json_record(std::type_identity<AccessTokenResponse>) {
  using namespace util::json;
  return record<AccessTokenResponse>("AccessTokenResponse", field("access_token", &AccessTokenResponse::access_token),
                                     field("expires_in", &AccessTokenResponse::expires_in),
                                     field("error", &AccessTokenResponse::error),
                                     field("error_description", &AccessTokenResponse::error_description));
}

// Subtracted from the announced lifetime, so a token is replaced before the service stops
// accepting it.
constexpr std::chrono::seconds kRefreshMargin{300};

}  // namespace

namespace {
// A function-local static is built on first use, so other static initialisers can call the
// accessors in any order.
util::Setting<BaiduOcrSettings>& default_settings_slot() {
  static util::Setting<BaiduOcrSettings> s;
  return s;
}
}  // namespace

BaiduOcrSettings default_ocr_settings() { return default_settings_slot().get(); }
void set_default_ocr_settings(BaiduOcrSettings settings) { default_settings_slot().set(std::move(settings)); }

// http_ reads settings_.request_timeout, which works because settings_ is declared before http_ in
// the class; members are initialised in declaration order, not in the order written here.
BaiduOcrClient::BaiduOcrClient(std::string api_key, std::string secret_key, BaiduOcrSettings settings)
    : api_key_(std::move(api_key)),
      secret_key_(std::move(secret_key)),
      settings_(std::move(settings)),
      http_(std::make_unique<OcrHttpClient>(settings_.request_timeout)) {}

std::vector<std::string> BaiduOcrClient::secrets() const {
  std::vector<std::string> s{api_key_, secret_key_};
  // The token joins the list once it is cached, so a list taken before a refresh does not hold the
  // new token.
  if (cached_access_token_) s.push_back(*cached_access_token_);
  return s;
}

std::expected<std::string, std::string> baidu_ocr_access_token(BaiduOcrClient& c) {
  if (!c.settings_.enabled) return std::unexpected(std::string(kOcrDisabledText));
  // Trimming serves this test only; the keys are sent as they were stored.
  if (util::text::trim(c.api_key_).empty() || util::text::trim(c.secret_key_).empty())
    return std::unexpected(std::string(kOcrNotConfiguredText));
  // The steady clock keeps the expiry independent of changes to the system time.
  if (c.token_expires_at_ && c.cached_access_token_ && std::chrono::steady_clock::now() < *c.token_expires_at_)
    return *c.cached_access_token_;
  // The keys travel percent-encoded: a key holding "&" or "=" must not split the query.
  const std::string url =
      fmt::format("{}/oauth/2.0/token?grant_type=client_credentials&client_id={}&client_secret={}", c.settings_.base_url,
                  percent_encode(c.api_key_), percent_encode(c.secret_key_));
  auto reply = c.http_->post(url, "", "", c.secrets());
  // Noted before the error branch, so that a request with no reply counts as a passing failure
  // too.
  c.note_request_outcome(reply ? std::optional(reply->status) : std::nullopt);
  if (!reply) {
    const auto& f = reply.error();
    // The prefix tells a request that got no status line from one whose reply broke off while
    // being read.
    if (!f.reply_started) return std::unexpected("获取百度OCR访问令牌失败: " + f.description);
    return std::unexpected("解析百度OCR令牌响应失败: " + f.description);
  }
  auto token = util::json::read<AccessTokenResponse>(reply->body);
  if (!token) {
    return std::unexpected("解析百度OCR令牌响应失败: " + mask_secrets(token.error().to_string(), c.secrets()));
  }
  if (token->error) {
    return std::unexpected(mask_secrets(fmt::format("百度OCR认证失败: {} - {}", *token->error,
                                                    hotel_stay::debug_optional_text(token->error_description)),
                                        c.secrets()));
  }
  const auto lifetime = std::chrono::seconds(token->expires_in);
  // A lifetime of 3600 s is cached for 3300 s. One of 300 s or less expires at once, so the next
  // call fetches a new token; without the comparison the subtraction would give an expiry in the
  // past.
  c.token_expires_at_ =
      std::chrono::steady_clock::now() + (lifetime > kRefreshMargin ? lifetime - kRefreshMargin : std::chrono::seconds(0));
  // The cache takes its copy before the return statement moves the string out.
  c.cached_access_token_ = token->access_token;
  logger::log_lazy(logger::Level::Info,
                   [&] { return fmt::format("[百度OCR] 获取访问令牌成功，有效期: {}秒", token->expires_in); });
  return std::move(token->access_token);
}

std::expected<OcrHttpReply, std::string> send_recogniser_request(BaiduOcrClient& client, const RecogniserRequest& r) {
  auto token = baidu_ocr_access_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  const std::string url =
      fmt::format("{}/rest/2.0/ocr/v1/{}?access_token={}", client.settings().base_url, r.path, percent_encode(*token));
  const std::string encoded = util::base64_encode(r.content);
  // FormPairs holds views, so the Base64 text must stay alive in its own variable until
  // encode_form has run.
  FormPairs pairs{{r.file_field, encoded}};
  pairs.insert(pairs.end(), r.options.begin(), r.options.end());
  const std::string body = encode_form(pairs);
  if (!r.info_line.empty()) logger::info(r.info_line);
  // The secrets are collected after the token call, so they include the token that stands in this
  // URL.
  auto reply = client.http().post(url, "application/x-www-form-urlencoded", body, client.secrets());
  client.note_request_outcome(reply ? std::optional(reply->status) : std::nullopt);
  if (!reply) {
    const auto& f = reply.error();
    return std::unexpected(fmt::format("{}{}", f.reply_started ? r.read_failure : r.call_failure, f.description));
  }
  return std::move(*reply);
}

std::string service_error_text(std::string_view prefix, int code, const std::optional<std::string>& message) {
  // Without a message the text still ends in ": ", as in "prefix17: " for code 17.
  return fmt::format("{}{}: {}", prefix, code, message.value_or(""));
}

}  // namespace kvr::baidu_ocr
