// The question commands' seeded database and model fake (AiQuestionDatabase)
// under the command-test frame, and helpers that read the events a question
// pushed.
#pragma once

#include "ai/embedding/embedding_client.h"
#include "support/ai_question_database.h"
#include "support/command_db_fixture.h"
#include "support/etl_seed.h"
#include "support/llm_fake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::test {

// Frames the question-command tests: setup opens a seeded question database whose model calls go
// to the fake, and hands its manager to the base frame for the commands and the SQL helpers. Tests
// seed rows, dispatch a command with request(), then read what it pushed to app_ through events(),
// phases() and chunks(). Those readers see only the current app_, so a test that replaces it
// starts from an empty event list.
class RagCommandsTest : public CommandDbTest {
 protected:
  void SetUp() override {
    auto db = AiQuestionDatabase::open(fake_, [](ai::AiConfig& c) { c.top_k = 5; });
    ASSERT_TRUE(db) << db.error();
    question_db_ = std::move(*db);
    manager_ = question_db_->manager();
    capture_log();
  }
  void TearDown() override {
    // The question database is released while the base frame is still up; the base teardown must
    // then be called by hand, because this override hides it.
    question_db_.reset();
    CommandDbTest::TearDown();
  }

  // Two live railway tickets of March 2024 and one flight of another month.
  void seed_tickets() {
    // The lock is held until the function returns. add_embedding() takes the same lock itself, so
    // call it after seeding, not from in here.
    auto g = manager_->connection().lock();
    using etl_seed::add_ticket;
    using etl_seed::insert_row;
    ASSERT_TRUE(add_ticket(*g, "t1", "火车票"));
    ASSERT_TRUE(insert_row(*g, "train_tickets", {{"ticket_id", "tt1"}, {"ticket_record_id", "t1"},
                                                 {"train_number", "G101"}, {"departure_station", "北京南站"},
                                                 {"arrival_station", "上海虹桥站"}, {"departure_date", "2024-03-05"},
                                                 {"total_amount", "553.00"}}));
    ASSERT_TRUE(add_ticket(*g, "t2", "火车票"));
    ASSERT_TRUE(insert_row(*g, "train_tickets", {{"ticket_id", "tt2"}, {"ticket_record_id", "t2"},
                                                 {"train_number", "G102"}, {"departure_station", "上海虹桥站"},
                                                 {"arrival_station", "北京南站"}, {"departure_date", "2024-03-09"},
                                                 {"total_amount", "553.00"}}));
  }

  // A stored embedding row: `vector` as the chunk's vector, rows ordered by `created_at`.
  void add_embedding(const std::string& id, const std::string& ticket, const std::string& text,
                     const std::vector<float>& vector, const std::string& created_at) {
    auto g = manager_->connection().lock();
    // The cast makes SQLite store the encoded vector as a BLOB, whatever type it is bound as.
    auto r = g->execute(
        "INSERT INTO ticket_embeddings (embedding_id, ticket_record_id, chunk_text, embedding, created_at) "
        "VALUES (?1, ?2, ?3, CAST(?4 AS BLOB), ?5)",
        id, ticket, text, ai::embedding::encode_embedding_blob(vector), created_at);
    ASSERT_TRUE(r) << r.error();
  }

  // Events of one name, in order.
  std::vector<nlohmann::json> events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& [event, payload] : app_->events())
      if (event == name) out.push_back(payload);
    return out;
  }
  // "ai-insight-phase" phases in order, with their sequence numbers checked.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& p : events("ai-insight-phase")) {
      EXPECT_EQ(p["path"], "rag");
      // The size is read before the push, so the first phase must carry 1 and the fourth 4; a gap
      // or a repeat fails the test here.
      EXPECT_EQ(p["seq"], out.size() + 1);
      out.push_back(p["phase"]);
    }
    return out;
  }
  std::vector<std::string> chunks() const {
    std::vector<std::string> out;
    for (const auto& c : events("rag-stream-chunk")) out.push_back(c.get<std::string>());
    return out;
  }

  static nlohmann::json request(const std::string& query, nlohmann::json extra = nlohmann::json::object()) {
    // The query is set last, so it wins over a "query" key in `extra`.
    extra["query"] = query;
    return {{"request", extra}};
  }

  // Declared before question_db_ and so destroyed after it: the database was opened against this
  // fake.
  LlmFake fake_;
  std::unique_ptr<AiQuestionDatabase> question_db_;
};

}  // namespace kvr::test
