/*
 * Pins the exact prompt text built from a question and its (id, text) chunks, and the labels given
 * to column names. Whole strings are compared, so a change of wording or spacing fails here.
 */
#include "ai/rag_engine/context_text.h"

#include <gtest/gtest.h>

namespace kvr::ai::rag_engine {
namespace {

constexpr const char* kTail = "用户问题：问\n\n请根据以上票据信息回答问题。";

TEST(VectorContext, CutsLongChunksOnCharacterBoundaries) {
  // These are 600 bytes against a limit of 500. A cut at 500 would split the 167th character, so
  // it falls back to 498, the end of the 166th.
  std::string han;  // 200 three-byte characters
  for (int i = 0; i < 200; ++i) han += "票";
  struct Case {
    std::string chunk;
    std::string shown;
  } cases[] = {
      {std::string(500, 'a'), std::string(500, 'a')},
      {std::string(501, 'a'), std::string(500, 'a') + "..."},
      {han, han.substr(0, 498) + "..."},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_vector_context("问", {{"id1", c.chunk}}),
              "以下是相关票据信息：\n\n[ticket:id1] " + c.shown + "\n\n" + kTail);
  }
  EXPECT_EQ(build_vector_context("问", {}), std::string("以下是相关票据信息：\n\n") + kTail);
  EXPECT_EQ(build_vector_context("问", {{"a", "x"}, {"b", "y"}}),
            std::string("以下是相关票据信息：\n\n[ticket:a] x\n\n[ticket:b] y\n\n") + kTail);
}

TEST(ColumnLabel, ExactNamesOnly) {
  EXPECT_EQ(column_label("departure"), "出发地");
  EXPECT_EQ(column_label("origin"), "出发地");
  EXPECT_EQ(column_label("total_amount_cn"), "金额大写");
  // A name without a label comes back unchanged.
  EXPECT_EQ(column_label("Total_Amount"), "Total_Amount");
  EXPECT_EQ(column_label("seat_type"), "seat_type");
}

}  // namespace
}  // namespace kvr::ai::rag_engine
