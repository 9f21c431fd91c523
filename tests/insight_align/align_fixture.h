// A seeded warehouse (filled by the real refresh, clustered by the real trip
// clustering) installed as the shared database, a log file to read back, and
// the model fake behind the insight settings.
#pragma once

#include "ai/plan/insight_config.h"
#include "ai/trip_cluster/reclustering.h"
#include "db/connection.h"
#include "etl/etl_fixture.h"
#include "logger/logger.h"
#include "support/llm_fake.h"
#include "support/plan_warehouse_seed.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kvr::ai::plan::test {

class AlignDbTest : public db::etl::test::EtlTest {
 protected:
  void SetUp() override {
    EtlTest::SetUp();
    seed_two_trips();
    release();
    db::testing::replace_database_manager(manager_);
    auto owned = std::make_unique<logger::Logger>();
    ASSERT_TRUE(owned->init());
    log_file_ = owned->file_path();
    logger::testing::replace_logger(std::move(owned));
    using namespace std::chrono;
    util::Clock::set(sys_days{year{2024} / month{3} / day{31}} + hours(12));
  }
  void TearDown() override {
    logger::testing::replace_logger(nullptr);
    util::Clock::set(std::nullopt);
    db::testing::replace_database_manager(nullptr);
  }

  // The planner's shared warehouse, refreshed, clustered and refreshed again.
  void seed_two_trips() {
    auto& c = conn();
    auto ok = [](auto r) { ASSERT_TRUE(r) << r.error(); };
    ok(kvr::test::seed_plan_warehouse(c));
    ok(refresh());
    ok(trip_cluster::cluster_all_tickets_from_dwd(c));
    ok(refresh());
    auto clusters = c.query_int64("SELECT COUNT(DISTINCT cluster_id) FROM dwd_cluster_ticket");
    ASSERT_TRUE(clusters && *clusters && **clusters > 0);
  }

  // Settings with the model off, or pointed at the fake (draft on).
  InsightConfig config_without_model() const {
    InsightConfig config;
    config.clarify_threshold = 0.72;
    config.llm_plan_draft_weight = 0.85;
    config.use_llm_plan_extract = true;
    config.ai.llm_api_key = "   ";
    return config;
  }
  InsightConfig config_with_model() const {
    InsightConfig config = config_without_model();
    config.ai.llm_api_key = "sk-test-key-0123456789abcdef";
    config.ai.llm_base_url = llm_.chat_url();
    config.ai.llm_model = "fake-model";
    return config;
  }

  std::string log_text() const { return kvr::test::read_text(log_file_); }
  // The log's lines that contain `tag`, in order.
  std::vector<std::string> log_lines(std::string_view tag) const {
    std::vector<std::string> out;
    const std::string text = log_text();
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (line.find(tag) != std::string::npos) out.push_back(std::move(line));
      at = end + 1;
    }
    return out;
  }

  kvr::test::EnvOverride xdg_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  kvr::test::LlmFake llm_;
  std::filesystem::path log_file_;
};

}  // namespace kvr::ai::plan::test
