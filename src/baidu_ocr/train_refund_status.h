// The refund or change mark of a railway ticket's recognised text, as the
// train ticket's refund flag stores it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvr::baidu_ocr {

// The first of 差额退票, 始发改签, 全额退票, 改签票, 已退票, 改签 found in the
// text; else the value after a "退票标识:" label (1/yes/true -> 已退票,
// 0/false/非退票/不退票 -> 正常); else 退票 when a line mentions a refund
// that is not a fee or a negation; none for an empty text. Never fails.
std::optional<std::string> detect_train_refund_status(std::string_view text);

}  // namespace kvr::baidu_ocr
