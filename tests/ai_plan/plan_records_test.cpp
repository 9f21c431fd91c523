/*
 * Checks how a query plan is written, read back, shortened to a fingerprint and logged. The text
 * form keeps the declaration order and feeds the fingerprint, while the value form sorts its keys
 * and goes into the answer; both must read back to an equal plan. The log tests run
 * record_intent_query_log on a migrated in-memory database and inspect the stored row, the trip
 * references and the returned answer. A failed insert must not cost the caller the completed
 * answer.
 */
#include "ai/plan/envelope.h"
#include "ai/plan/plan_records.h"
#include "db/migrations.h"
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

namespace kvr::ai::plan {
namespace {

// Sets only a range and one metric, so the expected text below also pins the defaults: version
// 1.0, intent aggregate, scope all_tickets and an unspecified time role.
QueryPlan june_aggregate() {
  QueryPlan p;
  p.time.absolute_range = AbsoluteDateRange{"2026-06-01", "2026-06-30"};
  p.metrics = {"total_spend_all_types"};
  return p;
}

TEST(PlanJson, TextFormIsCompactInDeclarationOrder) {
  EXPECT_EQ(plan_json_text(june_aggregate()),
            R"({"version":"1.0","intent":"aggregate","scopes":{"scope_mode":"all_tickets","cluster_filter":{"city":null,"cluster_ids":[]},"ticket_types":[],"city":null,"reimbursement_status":null,"extra_filters":{}},"time":{"role":"unspecified","absolute_range":{"start_date":"2026-06-01","end_date":"2026-06-30"},"raw_text_spans":[]},"comparison":null,"metrics":["total_spend_all_types"],"dimensions":[],"limits":{"max_rows":null}})");
}

// Fills nested, optional and free-form parts at once, so a field lost in either form breaks the
// equality after reading back.
TEST(PlanJson, ValueFormIsKeySortedAndBothFormsReadBack) {
  QueryPlan p = june_aggregate();
  p.intent = QueryIntent::compare;
  p.limits.max_rows = 200;
  // A quote, a backslash and a line break have to be escaped in the text form, while the Chinese
  // characters stay as raw UTF-8.
  p.scopes.city = "上海\"\\\n";
  p.scopes.extra_filters["route_frequency"] = {{"entity", "flight"}, {"min_count", 2}};
  p.scopes.extra_filters["location_keyword"] = "浦东";
  p.comparison = ComparisonSpec{TimeSpec{TimeRole::travel_departure, AbsoluteDateRange{"2026-05-01", "2026-05-31"}, {"上个月"}},
                                TimeSpec{TimeRole::hotel_stay, std::nullopt, {}}, CompareMode::month_over_month};
  const nlohmann::json v = plan_json_value(p);
  const std::string dumped = v.dump();
  // Position 0 proves the sorting: "comparison" comes first by alphabet, although the text form
  // starts with "version".
  EXPECT_EQ(dumped.find("{\"comparison\":{\"compare_mode\":\"month_over_month\",\"period_a\""), 0u) << dumped;
  const std::string text = plan_json_text(p);
  // extra_filters is a free JSON object, so its keys are sorted even in the text form:
  // location_keyword comes first although it was inserted second.
  EXPECT_NE(text.find(R"("extra_filters":{"location_keyword":"浦东","route_frequency")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("city":"上海\"\\\n")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("limits":{"max_rows":200})"), std::string::npos);
  EXPECT_NE(text.find(R"("period_b":{"role":"hotel_stay","absolute_range":null,"raw_text_spans":[]},"compare_mode")"),
            std::string::npos);

  auto from_value = deserialize_plan(v);
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, p);
  auto from_text = deserialize_plan(nlohmann::json::parse(text));
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(*from_text, p);
  // The array form of the fields in declaration order reads too.
  auto ordered = nlohmann::ordered_json::parse(text);
  nlohmann::json array = nlohmann::json::array();
  // ordered_json keeps the order of the text, which plain json would sort away. Only the outer
  // object becomes an array; the nested ones stay objects.
  for (auto& [k, item] : ordered.items()) array.push_back(nlohmann::json(item));
  auto from_array = deserialize_plan(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, p);
}

TEST(PlanJson, ReaderRejectsOtherEnumSpellingsAndCapsPageLimits) {
  // Enum names are matched exactly, so neither another case nor a trailing blank is accepted.
  for (const char* intent : {"Aggregate", "AGGREGATE", "aggregate "}) {
    nlohmann::json v = plan_json_value(june_aggregate());
    v["intent"] = intent;
    auto r = deserialize_plan(v);
    ASSERT_FALSE(r) << intent;
    EXPECT_NE(r.error().find("unknown variant"), std::string::npos) << r.error();
  }
  for (const char* role : {"unspecified", "travel_departure", "hotel_stay", "invoice_billing", "record_created"}) {
    nlohmann::json v = plan_json_value(june_aggregate());
    v["time"]["role"] = role;
    auto r = deserialize_plan(v);
    ASSERT_TRUE(r) << role;
    EXPECT_EQ(to_text(r->time.role), role);
  }
  nlohmann::json v = plan_json_value(june_aggregate());
  v["scopes"]["extra_filters"] = "x";
  EXPECT_FALSE(deserialize_plan(v));

  nlohmann::json big = plan_json_value(june_aggregate());
  // 4000000000 still fits an unsigned 32-bit integer, so this tests the cap of 1000 and not a
  // number that fails to parse. Excess cluster ids are likewise cut to 500 rather than rejected.
  big["limits"]["max_rows"] = 4000000000u;
  big["scopes"]["cluster_filter"]["cluster_ids"] = std::vector<std::string>(2000, "c");
  auto capped = deserialize_plan(big);
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(capped->limits.max_rows, 1000u);
  EXPECT_EQ(capped->scopes.cluster_filter.cluster_ids.size(), 500u);
}

TEST(Fingerprint, CutsAtNinetySixBytesOnACharacterBoundary) {
  // Every plan text is longer than 96 bytes: its first 96 bytes and the length.
  QueryPlan p = june_aggregate();
  const std::string text = plan_json_text(p);
  // The length in the suffix is that of the full text in bytes, which tells apart many plans that
  // share their first 96 bytes.
  EXPECT_EQ(plan_fingerprint(p), text.substr(0, 96) + fmt::format("…({}b)", text.size()));

  // A Chinese text across byte 96 is never split: the cut backs up to the
  // character's first byte (the version text starts at byte 12).
  p.version = "a" + std::string();
  // The "a" sits at byte 12, so the three-byte characters start at 13, 16 and so on up to 94. That
  // last one covers bytes 94 to 96, and a cut after 96 bytes would split it, so the cut moves back
  // to 94. Without the "a" a character would start exactly at 96 and nothing would be tested.
  for (int i = 0; i < 40; ++i) p.version += "汉";
  const std::string wide = plan_json_text(p);
  EXPECT_EQ(plan_fingerprint(p), wide.substr(0, 94) + fmt::format("…({}b)", wide.size()));
}

class IntentLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = util::sqlite::Connection::open_memory();
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
    ASSERT_TRUE(db::migrations(conn_));
  }
  util::sqlite::Connection conn_;
};

// Follows one logged question into its row and checks that the answer gains the elapsed time and
// that its old query_plan is replaced by the real one.
TEST_F(IntentLogTest, WritesTheRowAndCompletesTheAnswer) {
  PlanEnvelope env;
  env.source_query = "上个月花了多少";
  env.alignment_notes = {"default_30d"};
  QueryPlan p;  // no range, no metrics
  env.plan = p;
  std::string content;
  // 250 characters exceed the stored limit of 200. The limit counts characters, not bytes, so the
  // column holds 200 times 3, or 600, bytes.
  for (int i = 0; i < 250; ++i) content += "汉";
  nlohmann::json answer = {{"content", content}, {"query_plan", "old"}};
  auto out = record_intent_query_log(conn_, answer, "上个月花了多少", env, p, std::chrono::steady_clock::now());
  EXPECT_TRUE(out["query_time_ms"].is_number_unsigned());
  EXPECT_EQ(out["query_plan"], plan_json_value(p));

  auto st = conn_.prepare(
      "SELECT scene_tag, confidence, slots_json, response_text, plan_fingerprint, metric_ids_json, "
      "effective_time_range_json, length(query_id) FROM intent_query_log");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), "insight_plan");
  // The envelope has no confidence. The numeric column stores 0.0 for that, while the JSON in
  // slots_json keeps null, so only the latter tells "unknown" from zero.
  EXPECT_EQ(st->column_double(1), 0.0);
  const auto slots = nlohmann::json::parse(*st->column_text(2));
  EXPECT_TRUE(slots["confidence"].is_null());
  EXPECT_EQ(slots["plan"]["version"], "1.0");
  EXPECT_EQ(st->column_text(3)->size(), 200u * 3);
  EXPECT_EQ(st->column_text(5), "[]");
  // A plan without a range is stored as the JSON text "null", not as an SQL NULL, so the column
  // can always be parsed.
  EXPECT_EQ(st->column_text(6), "null");
  EXPECT_EQ(st->column_int64(7), 36);
  EXPECT_TRUE(st->column_text(2)->starts_with(R"({"version":"1.0","source_query":"上个月花了多少","needs_clarification":false,"clarifying_question":null,"confidence":null,"alignment_notes":["default_30d"],"plan":{"version")"));
}

TEST_F(IntentLogTest, APlanNamingATripRecordsItsReference) {
  const std::string trip = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  ASSERT_TRUE(conn_.execute("INSERT INTO trip_clusters (cluster_id, start_date, end_date) VALUES (?1, 'a', 'b')", trip));
  QueryPlan p;
  // Only an id found in trip_clusters gets a reference, so the count at the end is 1 and not 2.
  p.scopes.cluster_filter.cluster_ids = {trip, "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"};  // the second is no trip
  PlanEnvelope env;
  env.plan = p;
  (void)record_intent_query_log(conn_, nlohmann::json::object(), "那次出差", env, p, std::chrono::steady_clock::now());
  auto holder = conn_.query_text("SELECT holder FROM trip_cluster_references WHERE cluster_id = ?1", trip);
  ASSERT_TRUE(holder && *holder);
  auto id = conn_.query_text("SELECT query_id FROM intent_query_log");
  ASSERT_TRUE(id && *id);
  // The holder is the table name and the query id of the logged row, which ties the reference to
  // that one log entry.
  EXPECT_EQ(**holder, "intent_query_log/" + **id);
  EXPECT_EQ(conn_.query_int64("SELECT COUNT(*) FROM trip_cluster_references")->value_or(0), 1);
}

TEST_F(IntentLogTest, AFailedInsertStillReturnsTheCompletedAnswer) {
  // Dropping the table makes the insert fail. The content is also a number instead of a string,
  // which must not stop the answer from being completed.
  ASSERT_TRUE(conn_.exec("DROP TABLE intent_query_log"));
  QueryPlan p = june_aggregate();
  auto out = record_intent_query_log(conn_, {{"content", 5}}, "q", PlanEnvelope{}, p, std::chrono::steady_clock::now());
  EXPECT_EQ(out["query_plan"]["time"]["absolute_range"]["start_date"], "2026-06-01");
  EXPECT_TRUE(out.contains("query_time_ms"));
  // Not an object: unchanged.
  EXPECT_EQ(record_intent_query_log(conn_, "x", "q", PlanEnvelope{}, p, std::chrono::steady_clock::now()), "x");
}

}  // namespace
}  // namespace kvr::ai::plan
