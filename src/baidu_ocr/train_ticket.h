// Train ticket recognised text and the refund / change status of a train
// ticket's text. Pure functions.
#pragma once

#include "baidu_ocr/records.h"

#include <optional>
#include <string>
#include <string_view>

namespace kvr::baidu_ocr {

// Labelled lines (发票号码, 开票日期, 车票金额, 退票标识, 车票号码, 出发站, 到达站,
// 车次, 日期, 时间, 座位类型, 座位号, 乘客姓名, 车票金额, 票价).
std::string render_train_ticket_ocr_text(const TrainTicketResult& result);

// 1/yes/true -> "已退票", 0/false -> "正常" (ASCII case ignored), a value
// holding 非退票/不退票 -> "正常", anything else trimmed; blank -> absent.
std::optional<std::string> normalize_refund_flag(const std::optional<std::string>& flag);

// Keywords first (差额退票, 始发改签, 全额退票, 改签票, 已退票, 改签), then the
// first "退票标识:" line with a value, then a plain mention of 退票 outside fee
// and negation lines; absent when nothing applies.
std::optional<std::string> detect_train_refund_status(std::string_view text);

}  // namespace kvr::baidu_ocr
