// Keywords of a question, the schema text shown to the language model, and
// the SQL-writing prompt's rules.
#include "ai/data_retrieval/question_keywords.h"
#include "ai/nl2sql/schema_prompt.h"
#include "ai/nl2sql/sql_prompt.h"
#include "db/schema_generator.h"
#include "retrieval_fixture.h"

namespace kvr::ai {
namespace {

// The expected orders fit length counted in UTF-8 bytes, not characters: 北京 takes 6 bytes and goes
// before the 5 of hello, while 航班 and MU5101 tie at 6. Single characters such as A, 5 and 我 are
// dropped, an exact repeat is kept once, and case makes a different keyword. The run of 25
// characters is cut after 20, leaving a second keyword of 5.
TEST(QuestionKeywords, LongestFirstWithThePlaceAmongEquals) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, V>> cases = {
      {"？？！", {}},
      {"最近一次", {}},
      {"有没有", {}},
      {"最近一次去上海是什么时候", {"最近一次去上海是什么时候", "上海"}},
      {"上次去杭州是什么时候", {"上次去杭州是什么时候", "杭州"}},
      {"MU5101 mu5101 MU5101 A 5 航班", {"航班", "MU5101", "mu5101"}},
      {"hello 北京", {"北京", "hello"}},
      {std::string("一二三四五六七八九十一二三四五六七八九十一二三四五"), {"一二三四五六七八九十一二三四五六七八九十", "一二三四五"}},
      {"我 去 重庆吗", {"重庆吗"}},
  };
  for (const auto& [question, expected] : cases)
    EXPECT_EQ(data_retrieval::extract_question_keywords(question), expected) << question;
  EXPECT_EQ(data_retrieval::destination_place("上次去杭州是什么时候").value_or(""), "杭州");
  // 最近 follows 去 here but is a time word, so no place may come back.
  EXPECT_FALSE(data_retrieval::destination_place("去最近吗").has_value());
}

// GoogleTest does not let TEST and TEST_F share a suite name, so the tests that need no database
// use SchemaPrompt instead.
class SchemaPromptTest : public test::retrieval::RetrievalDb {};

TEST_F(SchemaPromptTest, LiveWarehouseTablesInTheirGroups) {
  // The cached description outlives a test on the same thread, so it is cleared before the first
  // read and again at the end.
  db::clear_schema_description_cache();
  const std::string text = nl2sql::generate_schema_prompt(conn());
  EXPECT_TRUE(text.starts_with("## KVR 数据库表结构（仅包含 DWD 明细层和 DWS 汇总层表）\n\n"));
  const auto dwd = text.find("### DWD统计事实表\n");
  ASSERT_NE(dwd, std::string::npos);
  const auto a = text.find("#### dwd_accommodation_stay — ");
  const auto c = text.find("#### dwd_cluster_ticket — ");
  const auto f = text.find("#### dwd_ticket_fact — ");
  const auto t = text.find("#### dwd_transport_leg — ");
  EXPECT_TRUE(dwd < a && a < c && c < f && f < t) << text;
  EXPECT_NE(text.find("### DWS统计汇总表\n"), std::string::npos);
  // This table appears in the fixed fallback text but must stay out of the live one.
  EXPECT_EQ(text.find("#### dwd_trip_activity"), std::string::npos);
  EXPECT_NE(text.find("| stat_date (主键) | TEXT |"), std::string::npos);
  EXPECT_EQ(text.find("| ticket_type_group (主键)"), std::string::npos);
  EXPECT_TRUE(text.ends_with("6. DWS 表均由 DWD 表汇总计算而来，统计查询优先使用 DWS 表，明细查询使用 DWD 表\n"));
  EXPECT_NE(text.find("flight / train / ride_trip"), std::string::npos);

  // Built once per thread: a table added later is not seen here.
  exec("CREATE TABLE dws_later (x TEXT)");
  EXPECT_EQ(nl2sql::generate_schema_prompt(conn()), text);
  db::clear_schema_description_cache();
}

TEST(SchemaPrompt, UnreadableCatalogueGivesTheFixedTextWithStoredValues) {
  db::clear_schema_description_cache();
  util::sqlite::Connection closed;
  const std::string text = nl2sql::generate_schema_prompt(closed);
  EXPECT_EQ(text, nl2sql::fallback_schema_prompt());
  // A failed read must leave the cache empty, or later calls on this thread could not pick up a
  // readable catalogue.
  EXPECT_TRUE(db::schema_description_cache().empty());
  for (const char* value : {"ride_trip", "hotel_stay", "hotel_invoice", "ride_hailing_invoice", "dining_invoice",
                            "#### dwd_trip_activity — DWD 出差活动事实表", "## 表间关联关系\n"})
    EXPECT_NE(text.find(value), std::string::npos) << value;
  EXPECT_EQ(text.find("(主键)"), std::string::npos);
}

TEST(SqlPrompt, TeachesTheAmountIdiomTheDateAndOnlyRealTables) {
  const std::string p = nl2sql::build_nl2sql_system_prompt("SCHEMA", "2026-12-15");
  EXPECT_TRUE(p.starts_with("你是KVR系统的NL2SQL转换助手。"));
  EXPECT_NE(p.find("## 数据库表结构\nSCHEMA\n\n## SQL生成规则"), std::string::npos);
  EXPECT_NE(p.find("CAST(REPLACE(total_amount, ',', '') AS REAL)"), std::string::npos);
  // SQLite's CAST stops at the first comma, so '1,280.00' would read as 1; the prompt must not
  // show the bare form.
  EXPECT_EQ(p.find("CAST(total_amount AS REAL)"), std::string::npos);
  EXPECT_NE(p.find("今天是2026-12-15"), std::string::npos);
  EXPECT_EQ(p.find("stay_folio_links"), std::string::npos);
  EXPECT_EQ(p.find("tc.*"), std::string::npos);
  EXPECT_EQ(nl2sql::build_nl2sql_user_prompt("问题"), "请将以下查询转换为SQL：\n\n问题");

  nl2sql::Nl2SqlResponse r;
  // The returned optional holds an error text, so an empty one means success. Prose around the
  // object and the unknown key x are accepted.
  EXPECT_FALSE(nl2sql::extract_reply_json("好的：{\"sql\": \"SELECT 1\", \"detail_sql\": null, \"x\": 1} 完成", r));
  EXPECT_EQ(r.sql, "SELECT 1");
  EXPECT_FALSE(r.detail_sql.has_value());
  // Both braces are present, but the closing one comes first, so they enclose no object.
  EXPECT_EQ(nl2sql::extract_reply_json("} {", r).value_or(""), "无法从响应中提取JSON");
  // Valid JSON without sql is still a parse failure, while detail_sql may be null.
  EXPECT_TRUE(nl2sql::extract_reply_json("{\"detail_sql\": \"SELECT 2\"}", r).value_or("").starts_with("JSON解析失败："));
}

}  // namespace
}  // namespace kvr::ai
