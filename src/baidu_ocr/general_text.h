// General text recognition of hotel folio PDFs (lines for the folio parser)
// and the JSON text of a parsed folio's charge lines.
#pragma once

#include "baidu_ocr/client.h"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::baidu_ocr {

// One general_basic request with the whole PDF and the five folio options;
// the recognised cells' texts in reply order.
std::expected<std::vector<std::string>, std::string> baidu_ocr_general_basic(BaiduOcrClient& client,
                                                                             std::string_view content);

// Charge lines as a compact JSON array of {"date","description","amount"}
// objects (absent members null). `Item` is the folio parser's charge line:
// any record with optional-text members date, description and amount.
namespace detail {
using ChargeFields = std::array<const std::optional<std::string>*, 3>;  // date, description, amount
std::string serialize_charge_fields(const std::vector<ChargeFields>& rows);
}  // namespace detail

template <class Item>
std::string serialize_charge_items(const std::vector<Item>& items) {
  std::vector<detail::ChargeFields> rows;
  rows.reserve(items.size());
  for (const Item& item : items) rows.push_back({&item.date, &item.description, &item.amount});
  return detail::serialize_charge_fields(rows);
}

}  // namespace kvr::baidu_ocr
