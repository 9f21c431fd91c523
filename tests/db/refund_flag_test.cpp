// The refund test read from what the program itself writes: every flag the
// train readers write, through the C++ test and the SQL condition alike.
#include "baidu_ocr/train_ticket.h"
#include "db/refund_flag.h"
#include "util/sqlite.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kvr::db {
namespace {

// Whether the SQL condition keeps a row whose flag is `flag` (none: NULL).
bool sql_keeps(util::sqlite::Connection& conn, const std::optional<std::string>& flag) {
  auto kept = conn.query_int64("WITH t(refund_flag) AS (SELECT ?1) SELECT COUNT(*) FROM t WHERE "
                               KVR_NOT_REFUNDED_SQL("refund_flag"),
                               flag);
  EXPECT_TRUE(kept && *kept) << (kept ? "no row" : kept.error());
  return kept && *kept && **kept == 1;
}

TEST(RefundFlag, EveryRefundTheReadersWriteIsARefundAndNothingElseIs) {
  auto conn = util::sqlite::Connection::open_memory();
  ASSERT_TRUE(conn) << conn.error();
  struct Case {
    std::optional<std::string> written;
    bool refunded;
  };
  // The flag as the OCR reader or the text reader writes it from what the
  // ticket or the service says.
  const Case cases[] = {
      {baidu_ocr::normalize_refund_flag("1"), true},
      {baidu_ocr::normalize_refund_flag("TRUE"), true},
      {baidu_ocr::normalize_refund_flag("yes"), true},
      {baidu_ocr::normalize_refund_flag("退票"), true},
      {baidu_ocr::normalize_refund_flag(" 差额退票 "), true},
      {baidu_ocr::normalize_refund_flag("全额退票"), true},
      {baidu_ocr::normalize_refund_flag("0"), false},
      {baidu_ocr::normalize_refund_flag("false"), false},
      {baidu_ocr::normalize_refund_flag("非退票"), false},
      {baidu_ocr::normalize_refund_flag("不退票"), false},
      {baidu_ocr::normalize_refund_flag("改签"), false},
      {baidu_ocr::normalize_refund_flag(""), false},
      {baidu_ocr::detect_train_refund_status("G123 差额退票 北京南-上海虹桥"), true},
      {baidu_ocr::detect_train_refund_status("本票已退票"), true},
      {baidu_ocr::detect_train_refund_status("全额退票 ¥553.0"), true},
      {baidu_ocr::detect_train_refund_status("退票\nG123"), true},
      {baidu_ocr::detect_train_refund_status("退票标识：1"), true},
      {baidu_ocr::detect_train_refund_status("始发改签 G123"), false},
      {baidu_ocr::detect_train_refund_status("改签票 G123"), false},
      {baidu_ocr::detect_train_refund_status("已改签"), false},
      {baidu_ocr::detect_train_refund_status("退票标识：0"), false},
      {baidu_ocr::detect_train_refund_status("退票标识：非退票"), false},
      {baidu_ocr::detect_train_refund_status("退票费 5.0 元"), false},
      {baidu_ocr::detect_train_refund_status("G123 北京南-上海虹桥"), false},
      {std::string("正常"), false},
      {std::string("  "), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.value_or("(none)"));
    EXPECT_EQ(is_refunded_flag(c.written), c.refunded);
    EXPECT_EQ(sql_keeps(*conn, c.written), !c.refunded);
  }
  EXPECT_TRUE(sql_keeps(*conn, std::nullopt));
  // Trimmed alike: a full-width space around the word is still the word.
  EXPECT_TRUE(is_refunded_flag("\u3000已退票\u3000"));
  EXPECT_FALSE(sql_keeps(*conn, std::string("\u3000已退票\u3000")));
}

}  // namespace
}  // namespace kvr::db
