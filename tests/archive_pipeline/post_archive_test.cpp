// The background job that follows a whole mail archive run (Dovecot, OCR
// fake, cloud fake): the run's new tickets embedded through the model fake,
// the warehouse refreshed, the trip clusters rebuilt with their summaries,
// and the job's progress on the page in order with its types and figures.
#include "archive_run_fixture.h"

#include "ai/embedding/embedding_client.h"
#include "cloud_ai_config/cloud_ai_config.h"
#include "support/llm_fake.h"
#include "support/mail_link_fake.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

namespace kvr::test {
namespace {

using namespace std::chrono_literals;

constexpr char kEmbeddingKey[] = "sk-embed-post-archive-0001";

class PostArchiveJobTest : public ArchiveRunTest {
 protected:
  void SetUp() override {
    ArchiveRunTest::SetUp();
    // The job opens kvr.db in the data directory on a connection of its own,
    // so the run must write to that file too.
    auto m = db::testing::open_migrated(data_dir_ / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
    db::testing::replace_database_manager(manager_);
    cloud_.set_reply("/api/client/ai/runtime-config",
                     CloudFake::json(200, nlohmann::json{{"llmApiKey", "sk-chat-post-archive-0001"},
                                                         {"llmBaseUrl", model_.chat_url()},
                                                         {"llmModel", "m"},
                                                         {"embeddingApiKey", kEmbeddingKey},
                                                         {"embeddingBaseUrl", model_.embeddings_url()},
                                                         {"embeddingModel", "em"},
                                                         {"topK", 3}}
                                                .dump()));
  }
  void TearDown() override {
    cloud_ai_config::testing::reset_store();
    ArchiveRunTest::TearDown();
  }

  // The job's end: its last log line (nothing of it runs past this).
  bool job_finished() {
    return eventually([&] { return log_text().find("[归档任务] 后台embedding同步任务执行完成") != std::string::npos; },
                      60s);
  }

  LlmFake model_;
};

std::vector<TestMail> trip_mails() {
  std::vector<TestMail> mails;
  mails.push_back({"酒店电子发票通知", "酒店 <fp@hotel.example>", std::nullopt,
                   {{"酒店发票.pdf", fixture_pdf("invoice_hotel_stsong.pdf")}}});
  mails.push_back({"12306火车票电子发票", "12306 <service@12306.cn>", std::nullopt,
                   {{"火车票.pdf", MailLinkFake::pdf_body("train")}}});
  mails.push_back({"机票出票成功通知 CA1501", "国航 <ticket@airchina.com>", std::nullopt,
                   {{"机票行程单.pdf", fixture_pdf("flight_itinerary_stsong.pdf")}}});
  mails.push_back({"下周会议通知", "同事 <colleague@example.com>", std::nullopt, {}});
  return mails;
}

ai::embedding::Vector stored_vector(const util::sqlite::Statement& st, int col) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(st.raw(), col));
  ai::embedding::Vector v;
  ai::embedding::decode_embedding_blob(
      std::string_view(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col))), v);
  return v;
}

struct Step {
  std::string message;
  std::string type;
  std::uint32_t progress;
};

TEST_F(PostArchiveJobTest, AfterAMailRunTheNewTicketsAreEmbeddedTheWarehouseAndTripsRefreshed) {
  KVR_NEED_DOVECOT(d);
  // Out by air on 1 March, the hotel in Shanghai, home by train on 3 March:
  // one closed trip from the home city Beijing.
  std::string back = OcrFake::sample_body("train_ticket");
  for (auto [from, to] : {std::pair<std::string, std::string>{"北京南站", "@"}, {"上海虹桥站", "北京南站"},
                          {"@", "上海虹桥站"}, {"2024年03月01日", "2024年03月03日"}})
    back.replace(back.find(from), from.size(), to);
  ocr_.set_reply("train_ticket", {200, back});
  ASSERT_TRUE(fill_mailbox("archive6", trip_mails(), util::Clock::now() - 1h));
  use_servers({archive_account(d, "archive6")});

  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  ASSERT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
  const std::int64_t tickets = live("archive_tickets");
  ASSERT_GT(tickets, 0);
  ASSERT_TRUE(job_finished()) << log_text();

  // The page: after the run's own messages, the job's, in this order, with
  // no server, mail count or current server; the sync's and the refresh's
  // own progress lines come between them, and the job ends on its success.
  const auto logs = scan_logs_until("🎉 归档任务完成！");
  const auto start = std::find_if(logs.begin(), logs.end(), [](const nlohmann::json& l) {
    return l["message"] == "📥 本次归档新增了 3 张票据，将进行 embedding 同步";
  });
  ASSERT_NE(start, logs.end());
  const std::vector<Step> steps = {
      {"正在同步 3 张票据的embeddings...", "info", 25},
      {"准备启动后台同步任务...", "info", 25},
      {"正在初始化embedding引擎...", "info", 30},
      {"开始同步embeddings...", "info", 40},
      {"开始同步票据embeddings...", "info", 0},
      {"embedding同步完成！成功: 3, 失败: 0", "info", 100},
      {"🔍 Embedding同步完成！处理 3 张票据（成功 3，失败 0）", "success", 75},
      {"📊 开始执行统计ETL，生成数据层...", "info", 80},
      {"📈 ETL进度 100%：统计层更新完成", "info", 95},
      {"✅ 统计ETL执行完成！基于 3 张票据生成数据层", "success", 95},
      {"🔄 正在聚类出差单元，基于 3 张票据...", "info", 95},
      {"🗂️ 出差单元聚类完成！基于数据层创建了 1 个出差单元，聚类了 3 张票据", "success", 98},
      {"📊 已同步 3 条聚类记录到数据层", "info", 98},
      {"📝 正在生成 1 个出差单元的摘要...", "info", 98},
      {"📋 出差单元摘要生成完成！成功 1 个，失败 0 个", "success", 100},
      {"🎉 归档任务完成！", "success", 100},
  };
  auto at = start + 1;
  for (const auto& step : steps) {
    at = std::find_if(at, logs.end(), [&](const nlohmann::json& l) { return l["message"] == step.message; });
    if (at == logs.end()) {
      ADD_FAILURE() << "missing or out of order: " << step.message;
      break;
    }
    EXPECT_EQ((*at)["log_type"], step.type) << step.message;
    EXPECT_EQ((*at)["progress"], step.progress) << step.message;
    EXPECT_TRUE((*at)["server_name"].is_null() && (*at)["email_count"].is_null() && (*at)["current_server"].is_null())
        << step.message;
  }
  EXPECT_EQ(logs.back()["message"], "🎉 归档任务完成！");
  std::size_t etl_lines = 0;
  for (auto l = start; l != logs.end(); ++l)
    if (l->at("message").get<std::string>().starts_with("📈 ETL进度 ")) ++etl_lines;
  EXPECT_GE(etl_lines, 10u);
  if (::testing::Test::HasFailure())
    for (auto l = start; l != logs.end(); ++l) std::cerr << l->at("message").get<std::string>() << '\n';

  // Embeddings: every new ticket has its rows and its flag, and each stored
  // vector is the one the service answered for its text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NULL AND embedding_synced = 1 AND "
                  "last_embedded_at IS NOT NULL AND ticket_record_id IN (SELECT ticket_record_id FROM ticket_embeddings)"),
            tickets);
  {
    auto g = manager_->connection().lock();
    auto st = g->prepare("SELECT chunk_text, embedding FROM ticket_embeddings");
    ASSERT_TRUE(st) << st.error();
    std::size_t rows = 0;
    while (*st->step()) {
      ++rows;
      const std::string chunk = st->column_text_or_empty(0);
      EXPECT_EQ(stored_vector(*st, 1), LlmFake::fake_embedding(chunk, 8)) << chunk;
    }
    EXPECT_GE(rows, static_cast<std::size_t>(tickets));
  }
  std::size_t embedding_requests = 0;
  for (const auto& r : model_.requests()) {
    EXPECT_TRUE(r.is_embedding()) << r.path;
    EXPECT_EQ(r.authorization, std::string("Bearer ") + kEmbeddingKey);
    embedding_requests += r.is_embedding();
  }
  EXPECT_EQ(embedding_requests, static_cast<std::size_t>(tickets) + 1) << "one per ticket, one per trip summary";

  // Warehouse: one fact row per new ticket, and the refresh's watermark.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT ticket_record_id) FROM dwd_ticket_fact"), tickets);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dwd_ticket_fact WHERE ticket_record_id NOT IN "
                  "(SELECT ticket_record_id FROM archive_tickets WHERE deleted_at IS NULL)"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dws_etl_watermark WHERE pipeline_name = 'statistics_full' AND "
                  "last_full_refresh_at IS NOT NULL"),
            1);

  // Trips: the one closed trip with all three activities; the flight, the
  // train and the hotel invoice are its tickets, in the warehouse table with
  // the trip's own dates and city (the hotel night's activity names the stay,
  // not a ticket: the invoice is kept through the stay's invoice list); the
  // summary is stored with its vector.
  EXPECT_EQ(text("SELECT city_name || ' ' || start_date || ' ' || end_date FROM trip_clusters WHERE deleted_at IS NULL"),
            "上海 2024-03-01 2024-03-03");
  EXPECT_EQ(count("SELECT COUNT(*) FROM dwd_trip_activity WHERE cluster_id = (SELECT cluster_id FROM trip_clusters)"),
            3);
  EXPECT_EQ(text("SELECT group_concat(ticket_type, ',') FROM (SELECT at.ticket_type FROM cluster_tickets ct JOIN "
                 "archive_tickets at USING (ticket_record_id) ORDER BY 1)"),
            "火车票,酒店发票,飞机行程单");
  EXPECT_EQ(count("SELECT COUNT(*) FROM dwd_cluster_ticket d JOIN trip_clusters c USING (cluster_id) WHERE "
                  "d.cluster_city = c.city_name AND d.cluster_start_date = c.start_date AND "
                  "d.cluster_end_date = c.end_date"),
            3);
  {
    auto g = manager_->connection().lock();
    auto st = g->prepare("SELECT summary_text, summary_embedding FROM trip_clusters");
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(*st->step());
    const std::string summary = st->column_text_or_empty(0);
    EXPECT_FALSE(summary.empty());
    EXPECT_EQ(stored_vector(*st, 1), LlmFake::fake_embedding(summary, 8));
  }

  // The job's story in the log, and never the key.
  const std::string log = log_text();
  for (const char* line : {"[归档任务] 后台embedding同步任务开始执行", "[归档任务] 同步结果: total=3, success=3, failed=0",
                           "[归档任务] 统计ETL执行完成",
                           "[归档任务] 出差单元聚类完成: 创建了 1 个出差单元, 聚类了 3 张票据",
                           "[归档任务] 同步聚类数据到DWD层完成: 3 条记录",
                           "[归档任务] 出差单元summary生成完成: 成功 1 个, 失败 0 个", "[归档任务] 归档任务完成！"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(log.find(kEmbeddingKey), std::string::npos);
}

}  // namespace
}  // namespace kvr::test
