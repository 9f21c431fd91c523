/*
 * Checks how a follow-up question becomes a standalone one and how place names become SQL
 * conditions. The rewrite tests follow the steps in order: decide from query and history whether
 * to rewrite, build the user message, then accept or discard the reply. The place tests drain a
 * generator of bound LIKE conditions and check the last-visit query that joins the same three
 * conditions with OR.
 */
#include "ai/query/place_conditions.h"
#include "ai/query/rewriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::ai::query {
namespace {

std::vector<ConversationMessage> chat(std::initializer_list<std::pair<const char*, std::string>> m) {
  std::vector<ConversationMessage> out;
  for (const auto& [role, content] : m) out.push_back({role, content});
  return out;
}

TEST(RewriteDecision, MarkersAndContext) {
  const auto history = chat({{"user", "本月花费总结"}, {"assistant", "共 3 笔"}});
  struct Case {
    const char* query;
    bool with_history;
    bool expected;
  };
  // No history means no rewrite, even for 这些明细. History alone is not enough either: the 异常扫描 and
  // 今年 rows have one and are still left as they are.
  for (const auto& c : std::initializer_list<Case>{{"这些明细", false, false},
                                                   {"异常扫描：这些", true, false},
                                                   {"今年的火车票总共花了多少钱", true, false},
                                                   {"广州呢", true, true},
                                                   {"这个月的全部报销单据汇总情况报告", true, true},
                                                   {"明细", true, true}}) {
    const std::span<const ConversationMessage> h =
        c.with_history ? std::span<const ConversationMessage>(history) : std::span<const ConversationMessage>();
    EXPECT_EQ(query_needs_rewrite(c.query, h), c.expected) << c.query;
  }
}

TEST(RewriteMessage, LastSixUserAndAssistantMessages) {
  std::vector<ConversationMessage> history;
  for (int i = 0; i < 10; ++i) history.push_back({i % 2 ? "assistant" : "user", "m" + std::to_string(i)});
  // The list is now m0..m6, skip, m7, m8, m9. Taking the last six entries before filtering by role
  // would leave five messages, so expecting m4..m9 requires filtering first.
  history.insert(history.begin() + 7, {"system", "skip"});
  EXPECT_EQ(build_rewrite_user_message("广州呢", history),
            "对话历史：\n用户：m4\n助手：m5\n用户：m6\n助手：m7\n用户：m8\n助手：m9\n\n当前查询：广州呢\n\n请输出改写后的完整查询：");
  EXPECT_EQ(build_rewrite_user_message("q", chat({{"system", "a"}, {"tool", "b"}})),
            "对话历史：\n\n当前查询：q\n\n请输出改写后的完整查询：");

  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "字";
  const std::string msg = build_rewrite_user_message("q", chat({{"user", long_text}, {"assistant", long_text}}));
  std::string cut;
  // 字 takes 3 bytes in UTF-8, so 166 of them make 498 bytes and a 167th would pass 500. The cut
  // therefore has to fall between characters. The equally long user text stays whole.
  for (int i = 0; i < 166; ++i) cut += "字";
  EXPECT_EQ(msg, "对话历史：\n用户：" + long_text + "\n助手：" + cut + "...\n\n当前查询：q\n\n请输出改写后的完整查询：");
}

TEST(RewriteReply, TrimmedOrUnchanged) {
  EXPECT_EQ(rewrite_system_prompt().size(), 833u);
  EXPECT_EQ(accept_rewrite_reply("广州明细", "  本月广州行程明细\n"), "本月广州行程明细");
  // A reply of nothing but whitespace falls back to the query instead of producing an empty one.
  EXPECT_EQ(accept_rewrite_reply("广州明细", " \n\t"), "广州明细");
  EXPECT_EQ(accept_rewrite_reply("广州明细", "广州明细\n"), "广州明细");
  EXPECT_EQ(accept_rewrite_reply("q", "\"改写\""), "\"改写\"");
}

TEST(PlaceConditions, ThreeBoundConditionsPerPlace) {
  auto filter = build_place_like_filter({"杭州", "O'Hare%"});
  std::vector<PlaceCondition> got;
  while (auto c = filter.next()) got.push_back(*c);
  // Two places times three columns, grouped by place, so got[5] is the last condition of the
  // second place. Its quote and percent sign arrive unescaped because the value is bound, not
  // spliced into the SQL.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].sql, "end_city LIKE '%' || ? || '%'");
  EXPECT_EQ(got[1].sql, "end_location LIKE '%' || ? || '%'");
  EXPECT_EQ(got[2].sql, "start_location LIKE '%' || ? || '%'");
  EXPECT_EQ(got[0].value, "杭州");
  EXPECT_EQ(got[5].value, "O'Hare%");
  EXPECT_FALSE(filter.next());
  EXPECT_FALSE(build_place_like_filter({}).next());

  auto q = build_last_visit_query({"杭州"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->sql,
            "SELECT MAX(activity_date) as last_visit_date FROM dwd_trip_activity WHERE end_city LIKE '%' || ? || '%' OR "
            "end_location LIKE '%' || ? || '%' OR start_location LIKE '%' || ? || '%'");
  EXPECT_EQ(q->params, (std::vector<std::string>{"杭州", "杭州", "杭州"}));
  EXPECT_FALSE(build_last_visit_query({}));
}

}  // namespace
}  // namespace kvr::ai::query
