// The embedding status, sync, resync, regeneration and clean-up commands
// driven through the dispatcher on a migrated file in the data directory
// (where the syncs open their own connection), against the model fake.
#include "ai/embedding/embedding_client.h"
#include "cloud_ai_config/cloud_ai_config.h"
#include "lib/data_dir.h"
#include "support/command_db_fixture.h"
#include "support/llm_fake.h"
#include "support/trip_seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kvr::lib {
namespace {

using nlohmann::json;
using test::LlmFake;

// Runs each embedding command by name through call_text and compares its JSON answer, log lines
// and events with the rows left in the database. SetUp opens the migrated file, makes its manager
// the one the commands see and stores a config whose chat and embedding URLs lead to the fake.
// Tests then build state with ticket and embedded, whose fixed chunk text and 2024 time are what
// tells seeded data from data written by a command. Sync and regeneration answer when the work is
// done, while resync only starts a background job that has to be waited for.
class EmbeddingCommands : public test::CommandDbTest {
 protected:
  void SetUp() override {
    CommandDbTest::SetUp();
    auto dir = resolve_app_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    auto m = db::testing::open_migrated(*dir / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
    db::testing::replace_database_manager(manager_);
    mail_ = test::seed_archive_mail();
    config_ = ai::default_ai_config();
    // This one key also authorises the embedding calls: no embedding key is set here, and the sync
    // test expects this value in each request's bearer header.
    config_.llm_api_key = "sk-chat-0001";
    config_.llm_base_url = fake_.chat_url();
    config_.embedding_base_url = fake_.embeddings_url();
    cloud_ai_config::testing::set_store(config_);
    capture_log();
  }
  // The config store is process-wide, so it is emptied here to keep this fixture's key and URLs
  // from reaching later tests.
  void TearDown() override {
    cloud_ai_config::testing::reset_store();
    CommandDbTest::TearDown();
  }

  // Seeds a ticket that has no embedding yet. Deletion is soft: the row stays and only deleted_at
  // is set, so a deleted ticket can still own chunks and marks.
  void ticket(const std::string& id, bool deleted = false) {
    {
      // The guard ends with the inner block, so the connection is not held while exec runs its own
      // statement below.
      auto g = manager_->connection().lock();
      test::seed_archive_ticket(*g, mail_, id, "火车票", "北京 上海 553.0 " + id, id + "名");
    }
    if (deleted) exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = '" + id + "'");
  }
  // An embedded ticket: `chunks` rows and its synced marks.
  void embedded(const std::string& id, int chunks = 1) {
    // The lock covers the inserts and the update together. A failing ASSERT leaves only this
    // helper, and the test body goes on after it.
    auto g = manager_->connection().lock();
    const std::string blob = ai::embedding::encode_embedding_blob({1.0f, 0.0f});
    for (int i = 0; i < chunks; ++i) {
      auto st = g->prepare(
          "INSERT INTO ticket_embeddings (embedding_id, ticket_record_id, chunk_text, embedding) VALUES (?1, ?2, "
          "'旧文本', ?3)");
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->bind_all(id + "-" + std::to_string(i), id));
      // The blob is bound by hand as the third parameter, after bind_all has filled the first two.
      // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
      sqlite3_bind_blob(st->raw(), 3, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      ASSERT_TRUE(st->run());
    }
    // Deleted tickets are marked as well, since the update filters by id alone. The time lies well
    // in the past, so any fresh embedding time differs from it.
    ASSERT_TRUE(g->execute(
        "UPDATE archive_tickets SET embedding_synced = 1, last_embedded_at = '2024-01-01 00:00:00' "
        "WHERE ticket_record_id = ?1",
        id));
  }
  // The id is pasted into the SQL text, so test ids must not contain a quote.
  std::int64_t rows_of(const std::string& id) {
    return count("SELECT COUNT(*) FROM ticket_embeddings WHERE ticket_record_id = '" + id + "'");
  }
  // Counts chunks that still carry the text written by embedded. Zero means every seeded chunk was
  // replaced or deleted, whichever ticket it belonged to.
  std::int64_t old_rows() { return count("SELECT COUNT(*) FROM ticket_embeddings WHERE chunk_text = '旧文本'"); }
  std::size_t scan_logs() {
    std::size_t n = 0;
    for (const auto& e : app_->events()) n += e.first == "scan-log";
    return n;
  }

  LlmFake fake_;
  std::string mail_;
  // Kept as a member so that a test can copy it, change one setting and store the variant.
  ai::AiConfig config_;
};

// The five embedded live tickets and "new" give 6 in total, 5 embedded and 1 pending. The deleted
// x and y add nothing to these counts, but their 2 + 1 chunks are the 3 that the clean-up removes.
TEST_F(EmbeddingCommands, StatusAndCleanUpCountLiveTicketsAndDeletedChunks) {
  EXPECT_EQ(call_text("get_embedding_status"),
            R"({"embedded_tickets":0,"llm_api_key_configured":true,"pending_tickets":0,"total_tickets":0})");
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    ticket(id);
    // Wrapping the literal in std::string compares the text; two const char pointers would be
    // compared by address.
    embedded(id, id == std::string("a") ? 3 : 1);  // several chunks count once
  }
  ticket("new");
  ticket("x", true);
  ticket("y", true);
  embedded("x", 2);
  embedded("y");
  // Embeddings left by deleted tickets do not count as embedded live tickets.
  EXPECT_EQ(call_text("get_embedding_status"),
            R"({"embedded_tickets":5,"llm_api_key_configured":true,"pending_tickets":1,"total_tickets":6})");

  EXPECT_EQ(call_text("cleanup_deleted_embeddings"), R"({"deleted_count":3})");
  EXPECT_EQ(rows_of("x") + rows_of("y"), 0);
  EXPECT_EQ(rows_of("a"), 3);
  // A second run finds nothing left, yet still answers and logs a count of 0. The log read below
  // holds the lines of both runs.
  EXPECT_EQ(call_text("cleanup_deleted_embeddings"), R"({"deleted_count":0})");
  const std::string log = log_text();
  EXPECT_NE(log.find("[命令] 清理关联已删除票据的 embedding"), std::string::npos);
  EXPECT_NE(log.find("[VectorStore] 清理了 3 条无效 embedding 记录"), std::string::npos) << log;
  EXPECT_NE(log.find("[VectorStore] 清理了 0 条无效 embedding 记录"), std::string::npos) << log;

  // Without a stored key the status still answers with the same counts; only its key flag turns
  // false.
  cloud_ai_config::testing::reset_store();
  EXPECT_EQ(call_text("get_embedding_status"),
            R"({"embedded_tickets":5,"llm_api_key_configured":false,"pending_tickets":1,"total_tickets":6})");
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(EmbeddingCommands, SyncTakesUpListedOrUnsyncedTickets) {
  ticket("done");
  embedded("done");
  ticket("todo");
  ticket("gone", true);
  struct Case {
    const char* name;
    json args;
    const char* answer;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"an empty list", {{"ticketIds", json::array()}}, R"({"failed":0,"success":0,"total":0})",
       "ticket_ids=Some([])"},
      {"no list: the unsynced ones", json::object(), R"({"failed":0,"success":1,"total":1})", "ticket_ids=None"},
      {"null: nothing left", {{"ticketIds", nullptr}}, R"({"failed":0,"success":0,"total":0})", "ticket_ids=None"},
      {"listed: twice, deleted and unknown ids", {{"ticketIds", {"done", "gone", "nope", "done"}}},
       R"({"failed":0,"success":2,"total":2})", R"(ticket_ids=Some(["done", "gone", "nope", "done"]))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_text("sync_ticket_embeddings", c.args), c.answer) << c.name;
    const std::string log = log_text();
    EXPECT_NE(log.find(std::string("[命令] 同步票据 embeddings: ") + c.log), std::string::npos) << c.name;
    EXPECT_NE(log.find(std::string("[命令] 同步票据 embeddings 完成: result=") + c.answer), std::string::npos) << c.name;
  }
  // Synced tickets hold new rows and marks; the deleted one was never touched.
  EXPECT_EQ(old_rows(), 0);
  EXPECT_GT(rows_of("todo"), 0);
  EXPECT_EQ(rows_of("gone"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NULL AND embedding_synced = 1 "
                  "AND last_embedded_at != '2024-01-01 00:00:00'"),
            2);
  for (const auto& r : fake_.requests()) EXPECT_EQ(r.authorization, "Bearer sk-chat-0001");
  // This command reports no progress.
  EXPECT_EQ(scan_logs(), 0u);
}

// The two commands differ in when old chunks go. A sync that fails leaves the ticket's existing
// chunk in place, whereas regeneration clears the table first and so ends with none.
TEST_F(EmbeddingCommands, ARefusingServiceCountsFailedTicketsAndKeepsTheirRows) {
  ticket("a");
  embedded("a");
  ticket("b");
  fake_.set_embedding_handler([](const LlmFake::Request&) { return LlmFake::Reply::text("down", 503); });
  EXPECT_EQ(call_text("sync_ticket_embeddings", {{"ticketIds", {"a", "b"}}}), R"({"failed":2,"success":0,"total":2})");
  EXPECT_EQ(rows_of("a"), 1);

  // The regeneration has deleted every row before the service refuses.
  EXPECT_EQ(call_text("regenerate_all_embeddings"), R"({"failed":2,"success":0,"total":2})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ticket_embeddings"), 0);
  // Ticket "a" was marked as synced before, so this shows that the reset holds after the failure.
  // Both tickets stay pending, and a later sync without a list would pick them up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE embedding_synced = 0"), 2);
}

TEST_F(EmbeddingCommands, RegenerationRebuildsLiveTicketsOnly) {
  for (const char* id : {"a", "b"}) {
    ticket(id);
    embedded(id, 2);
  }
  ticket("c");
  ticket("gone", true);
  embedded("gone", 3);
  // Deletion and reset have different reach. All 2 + 2 + 3 = 7 chunks go, those of the deleted
  // ticket included, but only the 3 live tickets are reset and embedded again.
  EXPECT_EQ(call_text("regenerate_all_embeddings"), R"({"failed":0,"success":3,"total":3})");
  EXPECT_EQ(old_rows(), 0);
  for (const char* id : {"a", "b", "c"}) EXPECT_GT(rows_of(id), 0) << id;
  EXPECT_EQ(rows_of("gone"), 0);
  // The deleted ticket keeps its marks.
  EXPECT_EQ(text("SELECT embedding_synced || ' ' || last_embedded_at FROM archive_tickets WHERE ticket_record_id = "
                 "'gone'"),
            "1 2024-01-01 00:00:00");
  const std::string log = log_text();
  EXPECT_NE(log.find("[命令] 批量重生成所有票据 embeddings"), std::string::npos);
  EXPECT_NE(log.find("[命令] 已删除 7 条现有 embeddings"), std::string::npos) << log;
  EXPECT_NE(log.find("[命令] 已重置 3 张票据的 embedding 状态"), std::string::npos) << log;
  EXPECT_NE(log.find(R"([命令] 批量重生成 embeddings 完成: result={"failed":0,"success":3,"total":3})"),
            std::string::npos);
  EXPECT_EQ(scan_logs(), 0u);

  // An empty database: zero counts and zero lines.
  exec("DELETE FROM ticket_embeddings");
  exec("DELETE FROM archive_tickets");
  EXPECT_EQ(call_text("regenerate_all_embeddings"), R"({"failed":0,"success":0,"total":0})");
  EXPECT_NE(log_text().find("[命令] 已删除 0 条现有 embeddings"), std::string::npos);
}

TEST_F(EmbeddingCommands, ResyncResetsEveryLiveTicketAndTheBackgroundJobEmbedsThem) {
  for (const char* id : {"a", "b"}) {
    ticket(id);
    embedded(id);
  }
  ticket("gone", true);
  embedded("gone");
  // This answer says only that the job has started; the results have to be read from its events.
  EXPECT_EQ(call_text("resync_all_embeddings"), R"({"message":"全量同步已启动","success":true})");

  // The job reports through scan-log events and ends with its last message.
  std::vector<std::string> messages;
  // Each poll rebuilds the list from all events so far. A last message beginning with the failure
  // mark also ends the wait, so a failed job is reported at once instead of after 60 seconds.
  ASSERT_TRUE(test::eventually([&] {
    messages.clear();
    for (const auto& [event, payload] : app_->events())
      if (event == "scan-log") messages.push_back(payload["message"].get<std::string>());
    return !messages.empty() && (messages.back() == "🎉 归档任务完成！" || messages.back().starts_with("❌"));
  }, std::chrono::seconds(60))) << (messages.empty() ? "" : messages.back());
  EXPECT_EQ(messages.back(), "🎉 归档任务完成！");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "开始同步票据embeddings..."), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "🔍 Embedding同步完成！处理 2 张票据（成功 2，失败 0）"),
            messages.end());
  // Every live ticket embedded anew; the deleted ticket's rows cleaned away.
  EXPECT_EQ(old_rows(), 0);
  EXPECT_EQ(rows_of("gone"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NULL AND embedding_synced = 1 AND "
                  "last_embedded_at IS NOT NULL AND last_embedded_at != '2024-01-01 00:00:00'"),
            2);
  // The job's last line, so that nothing of it runs past the test.
  EXPECT_TRUE(test::eventually([&] { return log_text().find("[归档任务] 后台embedding同步任务执行完成") != std::string::npos; }));
  const std::string log = log_text();
  EXPECT_NE(log.find("[命令] 全量重新同步所有票据的 embedding"), std::string::npos);
  EXPECT_NE(log.find("[命令] 已重置所有票据的 embedding 状态，开始全量同步"), std::string::npos);
}

// The commands depend on the chat key alone: an embedding key does not stand in for it. The
// refusal has to come before the first write, because regeneration would otherwise have dropped
// the chunks before finding that it cannot rebuild them.
TEST_F(EmbeddingCommands, WithoutAChatKeyNothingIsResetDeletedOrSent) {
  ticket("a");
  embedded("a");
  ticket("b");
  ai::AiConfig no_chat_key = config_;
  no_chat_key.llm_api_key.clear();
  no_chat_key.embedding_api_key = "sk-embed-0001";
  cloud_ai_config::testing::set_store(no_chat_key);
  for (const char* command : {"sync_ticket_embeddings", "regenerate_all_embeddings", "resync_all_embeddings"}) {
    EXPECT_EQ(call_text(command), "ERR:AI 服务暂不可用（云端配置未就绪）") << command;
  }
  EXPECT_EQ(rows_of("a"), 1);
  EXPECT_EQ(text("SELECT embedding_synced || ' ' || last_embedded_at FROM archive_tickets WHERE ticket_record_id = 'a'"),
            "1 2024-01-01 00:00:00");
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_EQ(scan_logs(), 0u);
}

// Each case installs a trigger that aborts one statement of a command. SQLite fires such a trigger
// only for a row the statement touches, so the seeded rows are needed: the chunk of "gone" is what
// makes the clean-up's delete fail.
TEST_F(EmbeddingCommands, AFailedStepAnswersItsPrefixAndKeepsWhatItWouldChange) {
  ticket("a");
  embedded("a", 2);
  ticket("gone", true);
  embedded("gone");
  struct Case {
    const char* name;
    const char* command;
    const char* trigger;  // makes the step fail
    const char* expected;
    // Chunks of all tickets together: 2 of "a" and 1 of "gone" make 3.
    std::int64_t rows_left;
    const char* marks_of_a;
  };
  // The regeneration reset must stay last. It is the one case that really removes the chunks, and
  // those before it expect all 3 to be there.
  const std::vector<Case> cases = {
      {"resync reset", "resync_all_embeddings",
       "CREATE TRIGGER f BEFORE UPDATE ON archive_tickets BEGIN SELECT RAISE(ABORT, 'stop'); END",
       "ERR:重置 embedding 状态失败: stop", 3, "1 2024-01-01 00:00:00"},
      {"clean-up", "cleanup_deleted_embeddings",
       "CREATE TRIGGER f BEFORE DELETE ON ticket_embeddings BEGIN SELECT RAISE(ABORT, 'stop'); END",
       "ERR:清理失败: stop", 3, "1 2024-01-01 00:00:00"},
      {"regeneration delete", "regenerate_all_embeddings",
       "CREATE TRIGGER f BEFORE DELETE ON ticket_embeddings BEGIN SELECT RAISE(ABORT, 'stop'); END",
       "ERR:删除现有 embeddings 失败: Invalid parameter name: stop", 3, "1 2024-01-01 00:00:00"},
      // The delete step is committed already when the reset fails.
      {"regeneration reset", "regenerate_all_embeddings",
       "CREATE TRIGGER f BEFORE UPDATE ON archive_tickets BEGIN SELECT RAISE(ABORT, 'stop'); END",
       "ERR:重置票据 embedding 状态失败: Invalid parameter name: stop", 0, "1 2024-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    exec(c.trigger);
    EXPECT_EQ(call_text(c.command), c.expected) << c.name;
    // Every case creates its trigger under the same name, so it has to go before the next one. The
    // checks below then read the state the failed command left.
    exec("DROP TRIGGER f");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ticket_embeddings"), c.rows_left) << c.name;
    EXPECT_EQ(text("SELECT embedding_synced || ' ' || last_embedded_at FROM archive_tickets WHERE ticket_record_id = "
                   "'a'"),
              c.marks_of_a)
        << c.name;
  }
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_EQ(scan_logs(), 0u);

  // This comes after the cases because they all count rows in this table.
  exec("DROP TABLE ticket_embeddings");
  EXPECT_EQ(call_text("get_embedding_status"),
            "ERR:获取 embedding 状态失败: Invalid parameter name: Failed to count embedded tickets: no such table: "
            "ticket_embeddings");
}

// A wrongly typed list element is refused with the argument, the command and the found type named.
// The config still holds its key in the second part, so the refusals there come from the missing
// database.
TEST_F(EmbeddingCommands, ArgumentsAndAMissingDatabaseAreRefused) {
  EXPECT_EQ(call_text("sync_ticket_embeddings", {{"ticketIds", json::array({1})}}),
            "ERR:invalid args `ticketIds` for command `sync_ticket_embeddings`: invalid type: integer `1`, expected a "
            "string");
  db::testing::replace_database_manager(nullptr);
  for (const char* command : {"get_embedding_status", "sync_ticket_embeddings", "resync_all_embeddings",
                              "regenerate_all_embeddings", "cleanup_deleted_embeddings"}) {
    EXPECT_EQ(call_text(command), "ERR:数据库未初始化") << command;
  }
}

}  // namespace
}  // namespace kvr::lib
