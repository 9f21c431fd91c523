/*
 * Exercises the stored embeddings on a database file: syncing tickets into vector rows, ranking
 * the rows against a query vector, cleaning up, counting coverage and writing the query logs. A
 * sync takes ticket rows, gets their vectors from a fake server and writes ticket_embeddings,
 * while the search tests insert their rows directly to control text, vector and date. The sync
 * helper opens its own connection; the other helpers here lock the manager's connection for the
 * length of one call. Tests that take this lock themselves do so in an inner block that ends
 * before they query the tables again.
 */
#include "ai/embedding/embedding_sync.h"
#include "ai/embedding/vector_store.h"
#include "ai/rag_engine/query_log.h"

#include "support/command_db_fixture.h"
#include "support/llm_fake.h"
#include "support/trip_seed.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

namespace kvr::ai::embedding {
namespace {

using kvr::test::LlmFake;

// The mail is the parent of the tickets that the helper seeds. The fake is a member, so it exists
// before SetUp asks for its URL and stays up for each sync of the test.
class EmbeddingStoreTest : public kvr::test::CommandDbTest {
 protected:
  void SetUp() override {
    CommandDbTest::SetUp();
    mail_ = kvr::test::seed_archive_mail();
    config_ = default_ai_config();
    config_.llm_api_key = "sk-chat-0001";
    config_.embedding_base_url = fake_.embeddings_url();
  }
  // The sync on the job's kind of connection: the same file, opened anew.
  std::expected<nlohmann::json, std::string> sync(const std::optional<std::vector<std::string>>& ids,
                                                  std::vector<std::string>* messages = nullptr,
                                                  std::vector<std::size_t>* positions = nullptr) {
    // EXPECT_TRUE stands here because ASSERT_TRUE compiles only in functions that return void.
    auto conn = util::sqlite::Connection::open(tmp_.path() / "kvr.db");
    EXPECT_TRUE(conn);
    // SQLite keeps this setting per connection, so a newly opened one has to turn it on again.
    EXPECT_TRUE(conn->exec("PRAGMA foreign_keys = ON;"));
    // The callback gets the position, the total and the message; the total is ignored because the
    // message texts already show it.
    return sync_ticket_embeddings_with_progress(
        *conn, EmbeddingClient(config_), ids, [&](std::size_t pos, std::size_t, const std::string& m) {
          if (messages) messages->push_back(m);
          if (positions) positions->push_back(pos);
        });
  }
  // Passing nullopt seeds a ticket without OCR text. The name is the id plus "名", which is what
  // the progress messages print, as in "t1名".
  void ticket(const std::string& id, const std::string& type, std::optional<std::string> ocr = "文本") {
    auto g = manager_->connection().lock();
    kvr::test::seed_archive_ticket(*g, mail_, id, type, ocr, id + "名");
  }
  // Writes a row past the sync, so it leaves the ticket's flags alone. The row id is the ticket id
  // plus the text, so several rows of one ticket need different texts.
  void insert_vector(const std::string& id, const std::string& text, const Vector& v,
                     const std::string& created = "2024-01-01 00:00:00") {
    auto g = manager_->connection().lock();
    const std::string blob = encode_embedding_blob(v);
    auto st = g->prepare(
        "INSERT INTO ticket_embeddings (embedding_id, ticket_record_id, chunk_text, embedding, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(id + text, id, text));
    // The blob is bound through the raw handle as parameter 4, between the three bound above and
    // the date. SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
    sqlite3_bind_blob(st->raw(), 4, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    ASSERT_TRUE(st->bind(5, created));
    ASSERT_TRUE(st->run());
  }
  std::expected<std::vector<SearchResult>, std::string> search(const Vector& q, std::size_t k) {
    auto g = manager_->connection().lock();
    return VectorStore::search(*g, q, k);
  }

  LlmFake fake_;
  std::string mail_;
  AiConfig config_;
};

TEST_F(EmbeddingStoreTest, SyncWritesOneRowPerDocumentAndSetsTheFlag) {
  ticket("t1", "酒店发票", "上海 酒店 880");
  // A ticket without OCR text still has to sync, and it counts as a success below.
  ticket("t2", "出租车票", std::nullopt);
  exec("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, seller_name, total_amount) "
       "VALUES ('i1', 't1', '上海某酒店', '880.00')");
  // An old row of t1 is replaced.
  insert_vector("t1", "旧文本", {1.0f, 0.0f});
  std::vector<std::string> messages;
  std::vector<std::size_t> positions;
  auto r = sync(std::nullopt, &messages, &positions);
  ASSERT_TRUE(r) << r.error();
  // nlohmann::json keeps object keys sorted, so the dumped text does not depend on the order in
  // which the counts were set.
  EXPECT_EQ(r->dump(), R"({"failed":0,"success":2,"total":2})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ticket_embeddings WHERE chunk_text = '旧文本'"), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM ticket_embeddings WHERE ticket_record_id = 't1'"), 0);
  // The old row held two floats, or 8 bytes, so it would fail this check as well if it had
  // survived.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ticket_embeddings WHERE length(embedding) != 32"), 0);  // 8 floats
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE embedding_synced = 1 AND last_embedded_at IS NOT NULL"),
            2);
  // Each stored text is exactly what was embedded.
  std::size_t texts_sent = 0;
  // The inputs are summed over the requests, so the comparison holds however many texts a ticket
  // yields and however they are batched.
  for (const auto& req : fake_.requests()) texts_sent += req.json["input"].size();
  EXPECT_EQ(static_cast<std::size_t>(count("SELECT COUNT(*) FROM ticket_embeddings")), texts_sent);
  EXPECT_EQ(messages.front(), "开始同步票据embeddings...");
  EXPECT_EQ(messages[1], "正在处理票据 1/2: t1名");
  EXPECT_EQ(messages.back(), "embedding同步完成！成功: 2, 失败: 0");
  // The position is the number of tickets already finished: 0 at the start, 0 while "1/2" is
  // handled, 1 while "2/2" is handled and 2 at the end.
  EXPECT_EQ(positions, (std::vector<std::size_t>{0, 0, 1, 2}));

  // Nothing left to sync: two progress calls and zero counts.
  messages.clear();
  // The flags set by the first run are what leave this one without work.
  auto again = sync(std::nullopt, &messages);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(), R"({"failed":0,"success":0,"total":0})");
  EXPECT_EQ(messages, (std::vector<std::string>{"开始同步票据embeddings...", "embedding同步完成！成功: 0, 失败: 0"}));
}

TEST_F(EmbeddingStoreTest, AFailedEmbeddingKeepsTheTicketsRowsAndFlags) {
  ticket("t1", "火车票");
  insert_vector("t1", "旧文本", {1.0f, 0.0f});
  // Only one failure is queued and the fake answers further requests with success, so a second
  // attempt would turn the expected failure into a success.
  fake_.push_embedding_reply(LlmFake::Reply::text("down", 503));
  std::vector<std::string> messages;
  auto r = sync(std::nullopt, &messages);
  // A ticket that fails is counted in the result; the sync as a whole still returns a value.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":1,"success":0,"total":1})");
  // Index 2 follows the start message and the "processing" message. The text nests three layers:
  // the sync's, the batch's and the client's own error.
  EXPECT_EQ(messages.at(2), "票据 t1名 同步失败: Embedding batch failed: Embedding API error: HTTP 503 - down");
  // Still searchable by its old row, and still marked for the next sync.
  EXPECT_EQ(text("SELECT chunk_text FROM ticket_embeddings WHERE ticket_record_id = 't1'"), "旧文本");
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE embedding_synced = 0"), 1);
}

TEST_F(EmbeddingStoreTest, ListedIdsSkipMissingAndDeletedTickets) {
  ticket("live", "火车票");
  ticket("gone", "火车票");
  // Marked as synced, this ticket would be passed over by a sync without a list.
  exec("UPDATE archive_tickets SET embedding_synced = 1, last_embedded_at = '2024-01-01' WHERE ticket_record_id = 'live'");
  exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = 'gone'");
  // The unknown id and the deleted ticket are left out of the total, so they do not count as
  // failures either.
  auto r = sync(std::vector<std::string>{"nope", "gone", "live"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":0,"success":1,"total":1})");  // listed: taken whatever its flags
}

TEST_F(EmbeddingStoreTest, TypeCodes) {
  // The last pair has no code of its own: such a label comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"机票", "flight_ticket"},  {"飞机行程单", "flight_ticket"}, {"火车票", "train_ticket"},
      {"酒店发票", "hotel_invoice"}, {"酒店水单", "hotel_folio"},   {"餐饮发票", "catering"},
      {"路桥费发票", "toll_invoice"}, {"网约车行程单", "ride_hailing"}, {"出租车票", "出租车票"}};
  for (const auto& [label, code] : cases) EXPECT_EQ(embedding_type_code(label), code) << label;
}

TEST_F(EmbeddingStoreTest, SearchRanksByCosineAndKeepsCreatedOrderOnTies) {
  ticket("a", "火车票");
  ticket("b", "火车票");
  // The rows go in out of date order, so the order of insertion cannot pass for the tie rule.
  insert_vector("b", "b-late-same", {1.0f, 0.0f}, "2024-03-01 00:00:00");
  insert_vector("a", "a-early-same", {2.0f, 0.0f}, "2024-01-01 00:00:00");
  insert_vector("a", "a-opposite", {-1.0f, 0.0f}, "2024-02-01 00:00:00");
  insert_vector("b", "b-diagonal", {1.0f, 1.0f}, "2024-04-01 00:00:00");
  // Against (3, 0), the rows (1, 0) and (2, 0) both score 1 since length does not matter, (1, 1)
  // scores 3 / (3 * 1.41421) = 0.70711, and (-1, 0) scores -1 and is cut off by the limit of 3.
  auto r = search({3.0f, 0.0f}, 3);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].chunk_text, "a-early-same");  // equal similarity 1: older first
  EXPECT_EQ((*r)[1].chunk_text, "b-late-same");
  EXPECT_EQ((*r)[2].chunk_text, "b-diagonal");
  EXPECT_FLOAT_EQ((*r)[2].similarity, 0.70710677f);

  // A zero query has no direction and its norm would be a zero divisor; the expected similarity is
  // 0 for each row. The limit of 10 exceeds the four rows, and all four come back.
  auto zero = search({0.0f, 0.0f}, 10);
  ASSERT_TRUE(zero);
  ASSERT_EQ(zero->size(), 4u);
  EXPECT_EQ((*zero)[0].chunk_text, "a-early-same");  // all 0: created_at order
  EXPECT_EQ((*zero)[1].chunk_text, "a-opposite");
  EXPECT_EQ((*zero)[3].chunk_text, "b-diagonal");
  EXPECT_EQ((*zero)[3].similarity, 0.0f);

  // A limit of 0 is a valid request with an empty result, not an error.
  auto none = search({1.0f, 0.0f}, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(EmbeddingStoreTest, SearchAgreesWithThePlainFormula) {
  // Dimensions with and without a remainder after the vector lanes.
  ticket("t", "火车票");
  std::vector<Vector> stored;
  for (int i = 0; i < 21; ++i) {
    // 19 is 2 * 8 + 3 and also 4 * 4 + 3, so lanes of four or eight floats both leave three values
    // over.
    stored.push_back(LlmFake::fake_embedding("row" + std::to_string(i), 19));
    insert_vector("t", "row" + std::to_string(i), stored.back(), fmt::format("2024-01-{:02d} 00:00:00", i + 1));
  }
  const Vector q = LlmFake::fake_embedding("query", 19);
  auto r = search(q, 21);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 21u);
  for (const auto& hit : *r) {
    // The text is "row" plus the index, so cutting three characters finds the stored vector
    // whatever the rank of the hit.
    const Vector& s = stored[std::stoi(hit.chunk_text.substr(3))];
    float dot = 0, qq = 0, ss = 0;
    for (std::size_t i = 0; i < q.size(); ++i) {
      dot += q[i] * s[i];
      qq += q[i] * q[i];
      ss += s[i] * s[i];
    }
    // A tolerance is needed because summing in lanes adds the floats in another order, which
    // rounds differently.
    EXPECT_NEAR(hit.similarity, dot / (std::sqrt(qq) * std::sqrt(ss)), 1e-6) << hit.chunk_text;
  }
  for (std::size_t i = 1; i < r->size(); ++i) EXPECT_GE((*r)[i - 1].similarity, (*r)[i].similarity);
}

TEST_F(EmbeddingStoreTest, SearchFailures) {
  ticket("t", "火车票");
  insert_vector("t", "ok", {1.0f, 0.0f});
  // The message names the query's dimension first and the stored one second.
  auto mismatch = search({1.0f, 0.0f, 0.0f}, 5);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "Embedding dimension mismatch: 3 vs 2");
  // Six bytes are one float and a half. The bad row fails the whole search, although the row "ok"
  // could still be ranked.
  exec("INSERT INTO ticket_embeddings (embedding_id, ticket_record_id, chunk_text, embedding) "
       "VALUES ('bad', 't', 'x', X'000000000000')");
  auto odd = search({1.0f, 0.0f}, 5);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "Invalid embedding blob length: not divisible by 4");
  // Four characters would pass the length check, so the error must come from the type of the
  // value.
  exec("UPDATE ticket_embeddings SET embedding = 'text' WHERE embedding_id = 'bad'");
  auto wrong_type = search({1.0f, 0.0f}, 5);
  ASSERT_FALSE(wrong_type);
  EXPECT_TRUE(wrong_type.error().starts_with("Failed to read row: ")) << wrong_type.error();
}

TEST_F(EmbeddingStoreTest, CleanupAndCoverage) {
  for (const char* id : {"a", "b", "c"}) ticket(id, "火车票");
  // Ticket a gets three rows, b one and c none. Once a is deleted, b is the embedded ticket and c
  // the pending one.
  for (const char* t : {"1", "2", "3"}) insert_vector("a", t, {1.0f});
  insert_vector("b", "x", {1.0f});
  exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = 'a'");
  {
    auto g = manager_->connection().lock();
    // Embeddings of a deleted ticket do not count: 2 live, 1 embedded, 1 pending.
    auto before = count_embedding_coverage(*g);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(before->total_tickets, 2);
    EXPECT_EQ(before->embedded_tickets, 1);
    EXPECT_EQ(before->pending_tickets, 1);
    // The return value is the number of rows removed: three for ticket a, then none on the repeat.
    EXPECT_EQ(VectorStore::delete_embeddings_of_deleted_tickets(*g), 3);
    EXPECT_EQ(VectorStore::delete_embeddings_of_deleted_tickets(*g), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM ticket_embeddings"), 1);
}

TEST_F(EmbeddingStoreTest, QueryLogRows) {
  {
    auto g = manager_->connection().lock();
    // Slots are given by position: the first three are time, ticket_type and city. An unset one in
    // between becomes null, and so do those after the third.
    rag_engine::IntentLogEntry e{"A1", 0.7f, {std::string("上个月"), std::nullopt, std::string("上海\"区\"")}};
    rag_engine::record_rag_intent_log(*g, "问题", e, "回答", 42);
    rag_engine::record_rag_intent_log(*g, "问题", rag_engine::IntentLogEntry{"D3", 0.85f, {}}, "回答", 1);
    rag_engine::record_rag_query_log(*g, "q", "a", 7);
  }
  // The same question is logged twice, and each entry still gets a query id of its own.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT query_id) FROM intent_query_log"), 2);
  EXPECT_EQ(text("SELECT slots_json FROM intent_query_log WHERE scene_tag = 'A1'"),
            R"({"time":"上个月","ticket_type":null,"city":"上海\"区\"","amount":null,"status":null,"dimension":null})");
  EXPECT_EQ(text("SELECT slots_json FROM intent_query_log WHERE scene_tag = 'D3'"),
            R"({"time":null,"ticket_type":null,"city":null,"amount":null,"status":null,"dimension":null})");
  // 0.7f widened to a double is 0.69999998807907..., so the column holds the float's exact value
  // and not the decimal 0.7.
  EXPECT_EQ(text("SELECT printf('%.16g', confidence) FROM intent_query_log WHERE scene_tag = 'A1'"),
            "0.699999988079071");
  // Joining both columns in SQL checks them with one text: an empty source list and 7 ms.
  EXPECT_EQ(text("SELECT sources_json || ':' || query_time_ms FROM rag_query_log"), "[]:7");
}

}  // namespace
}  // namespace kvr::ai::embedding
