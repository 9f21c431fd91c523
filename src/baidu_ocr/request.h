// The common procedure of one recogniser call (token, URL, Base64 form,
// header, INFO line, POST) and the envelope's error texts. Internal to the
// OCR client.
#pragma once

#include "baidu_ocr/client.h"
#include "baidu_ocr/form.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::baidu_ocr {

struct RecogniserRequest {
  std::string_view path;          // "general_basic", "vat_invoice", ...
  std::string_view file_field;    // "pdf_file" or "image"
  std::string_view content;       // the whole file
  FormPairs options;              // sent after the file pair, in order
  std::string_view info_line;     // logged before sending; empty: none
  std::string_view call_failure;  // prefix of a send failure ("调用...API失败: ")
  std::string_view read_failure;  // prefix of a failed body read
};

// Sends the request; the reply whatever its status. Errors are whole texts:
// the token's error unchanged, or a prefix and the HTTP client's description.
std::expected<OcrHttpReply, std::string> send_recogniser_request(BaiduOcrClient& client, const RecogniserRequest& r);

// The service-error text: prefix, code in decimal, ": " and the message (or nothing).
std::string service_error_text(std::string_view prefix, int code, const std::optional<std::string>& message);

}  // namespace kvr::baidu_ocr
