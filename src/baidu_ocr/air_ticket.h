// Air ticket (flight itinerary) recognition, the PDF-or-picture decision for
// every ticket file, and the labelled text the standard flight parser reads.
#pragma once

#include "baidu_ocr/client.h"
#include "baidu_ocr/records.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::baidu_ocr {

enum class InputKind { Image, Pdf };
std::string_view input_kind_name(InputKind kind);  // "Image" / "Pdf"

// The content signature decides first (PDF, JPEG, PNG, GIF, BMP); otherwise
// the extension "pdf" (any case) gives Pdf and anything else Image.
InputKind detect_ocr_input_kind(std::string_view bytes, const std::optional<std::string>& extension);

// One air_ticket request, the file as "pdf_file" or "image" by its kind.
std::expected<AirTicketResult, std::string> baidu_ocr_air_ticket(BaiduOcrClient& client, std::string_view bytes,
                                                                 const std::optional<std::string>& extension);

// Labelled lines (乘客姓名, 出发站, ..., 合计: CNY, 总计, 电子客票号码, 填开日期, 发票号码).
std::string render_air_ticket_ocr_text(const AirTicketResult& result);

}  // namespace kvr::baidu_ocr
