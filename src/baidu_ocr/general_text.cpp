/*
 * Reads the text of a whole PDF as a list of lines, and writes charge lines as JSON. The
 * recognition path sends one request, parses the reply, checks it for a service error and then
 * moves each text out of the parsed result. The JSON path takes rows of pointers built by the
 * header's template, which keeps the writer independent of the caller's item type.
 */
#include "baidu_ocr/general_text.h"

#include "baidu_ocr/readers.h"
#include "baidu_ocr/request.h"
#include "logger/logger.h"
#include "util/json_reader.h"

#include <fmt/format.h>

namespace kvr::baidu_ocr {

std::expected<std::vector<std::string>, std::string> baidu_ocr_general_basic(BaiduOcrClient& client,
                                                                             std::string_view content) {
  auto reply = send_recogniser_request(client, {.path = "general_basic",
                                                .file_field = "pdf_file",
                                                .content = content,
                                                .options = {{"language_type", "CHN_ENG"},
                                                            {"detect_direction", "true"},
                                                            {"detect_language", "true"},
                                                            {"paragraph", "true"},
                                                            {"probability", "true"}},
                                                .info_line = "[百度OCR] 调用通用文字识别API (PDF文件)",
                                                .call_failure = "调用百度通用文字识别API失败: ",
                                                .read_failure = "解析百度通用文字识别响应失败: "});
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto result = read_baidu_ocr_result(*reply);
  if (!result) return std::unexpected("解析百度通用文字识别响应失败: " + result.error());
  // Checked before the words are used, so that a refusal is reported as an error and not as a page
  // without text.
  if (result->error_code) return std::unexpected(service_error_text("百度通用文字识别API错误 ", *result->error_code, result->error_msg));
  std::vector<std::string> lines;
  lines.reserve(result->words_result.size());
  // The reply's order is kept, and each string is moved because the parsed result is dropped
  // afterwards. No recognised words give an empty list, not an error.
  for (auto& w : result->words_result) lines.push_back(std::move(w.words));
  logger::log_lazy(logger::Level::Info,
                   [&] { return fmt::format("[百度OCR] PDF OCR识别成功，共提取 {} 个文字块", lines.size()); });
  return lines;
}

namespace detail {
std::string serialize_charge_fields(const std::vector<ChargeFields>& rows) {
  // The order must match that of ChargeFields, because index k selects both the key and the value.
  static constexpr std::string_view kKeys[] = {"date", "description", "amount"};
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('{');
    for (std::size_t k = 0; k < 3; ++k) {
      if (k) out.push_back(',');
      out += fmt::format("\"{}\":", kKeys[k]);
      // One dereference reaches the optional, two reach its string. The rows only point into the
      // caller's items, which must outlive this call. An item with only the amount "5" gives
      // {"date":null,"description":null,"amount":"5"}.
      if (*rows[i][k]) util::json::write_string(out, **rows[i][k]);
      else out += "null";
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}
}  // namespace detail

}  // namespace kvr::baidu_ocr
