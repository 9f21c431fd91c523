// VAT invoice recognition (recogniser vat_invoice) and its labelled text.
#pragma once

#include "baidu_ocr/client.h"
#include "baidu_ocr/records.h"

#include <expected>
#include <string>
#include <string_view>

namespace kvr::baidu_ocr {

// One vat_invoice request with the whole PDF as "pdf_file". Checks the HTTP
// status (2xx), reads the body into VatInvoiceResult, fails on error_code.
std::expected<VatInvoiceResult, std::string> baidu_ocr_vat_invoice(BaiduOcrClient& client, std::string_view bytes);

// The same request for a picture ("image" field, its own INFO line).
std::expected<VatInvoiceResult, std::string> baidu_ocr_vat_invoice_image(BaiduOcrClient& client,
                                                                         std::string_view bytes);

// The invoice fields as labelled lines, then "货物/服务明细:" and one "  - name"
// line per goods name; empty without words_result.
std::string format_vat_goods_lines(const VatInvoiceResult& result);

}  // namespace kvr::baidu_ocr
