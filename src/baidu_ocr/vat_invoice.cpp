/*
 * Calls the VAT invoice recogniser and renders its reply. The PDF and picture entry points differ
 * in the form field and the INFO line and share vat_request, which checks the HTTP status, then
 * the JSON, then the service's error code. A result it returns therefore carries no error_code and
 * can go straight to format_vat_goods_lines.
 */
#include "baidu_ocr/vat_invoice.h"

#include "baidu_ocr/labelled_lines.h"
#include "baidu_ocr/readers.h"
#include "baidu_ocr/request.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace kvr::baidu_ocr {

namespace {

std::expected<VatInvoiceResult, std::string> vat_request(BaiduOcrClient& client, std::string_view bytes,
                                                         std::string_view field, std::string_view info_line) {
  auto reply = send_recogniser_request(client, {.path = "vat_invoice",
                                                .file_field = field,
                                                .content = bytes,
                                                .options = {},
                                                .info_line = info_line,
                                                .call_failure = "调用增值税发票识别API失败: ",
                                                .read_failure = "读取增值税发票识别响应失败: "});
  if (!reply) return std::unexpected(std::move(reply.error()));
  const std::string status = http_status_line(reply->status);
  logger::log_lazy(logger::Level::Info, [&] { return fmt::format("[百度OCR] 增值税发票识别API响应状态: {}", status); });
  // The status is tested before parsing, so the page of a failed request is reported with its
  // status and body instead of as a JSON error. Any code from 200 to 299 goes on to the reader.
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(fmt::format("增值税发票识别API返回错误状态码 {}: {}", status, reply->body));
  }
  auto result = parse_vat_invoice_result(reply->body);
  if (!result) {
    // The log entry holds the whole body, while the error returned to the caller carries the cause
    // alone.
    logger::log_lazy(logger::Level::Error, [&] {
      return fmt::format("[百度OCR] 解析增值税发票识别响应失败: {}, 响应内容: {}", result.error(), reply->body);
    });
    return std::unexpected("解析增值税发票识别响应失败: " + result.error());
  }
  // A present code counts as an error whatever its value, 0 included.
  if (result->error_code) return std::unexpected(service_error_text("增值税发票识别API错误 ", *result->error_code, result->error_msg));
  return std::move(*result);
}

}  // namespace

std::expected<VatInvoiceResult, std::string> baidu_ocr_vat_invoice(BaiduOcrClient& client, std::string_view bytes) {
  return vat_request(client, bytes, "pdf_file", "[百度OCR] 调用增值税发票识别API (PDF)");
}

std::expected<VatInvoiceResult, std::string> baidu_ocr_vat_invoice_image(BaiduOcrClient& client,
                                                                         std::string_view bytes) {
  return vat_request(client, bytes, "image", "[百度OCR] 调用增值税发票识别API");
}

std::string format_vat_goods_lines(const VatInvoiceResult& result) {
  if (!result.words_result) return "";
  const VatInvoiceWords& w = *result.words_result;
  LabelledLines out;
  // The type line uses InvoiceTypeOrg; InvoiceType is not rendered.
  out.add("发票类型", w.InvoiceTypeOrg);
  out.add("发票代码", w.InvoiceCode);
  out.add("发票号码", w.InvoiceNum);
  out.add("开票日期", w.InvoiceDate);
  out.add("购买方名称", w.PurchaserName);
  out.add("销售方名称", w.SellerName);
  out.add("价税合计(小写)", w.AmountInFiguers);
  out.add("价税合计(大写)", w.AmountInWords);
  out.add("合计金额", w.TotalAmount);
  out.add("合计税额", w.TaxAmount);
  out.add("销售方纳税人识别号", w.SellerRegisterNum);
  out.add("购买方纳税人识别号", w.PurchaserRegisterNum);
  out.add("销售方地址电话", w.SellerAddress);
  out.add("销售方开户行及账号", w.SellerBank);
  out.add("购买方地址电话", w.PurchaserAddress);
  out.add("购买方开户行及账号", w.PurchaserBank);
  out.add("备注", w.Remarks);
  // Of the commodity columns the names alone are listed. The heading appears whenever the list is
  // present, even if empty, and a cell without a word adds no line: "住宿费", an absent word and "餐费"
  // give the heading and two lines.
  if (w.CommodityName) {
    out.raw("货物/服务明细:");
    for (const auto& cell : *w.CommodityName)
      if (cell.word) out.raw("  - " + *cell.word);
  }
  return out.take();
}

}  // namespace kvr::baidu_ocr
