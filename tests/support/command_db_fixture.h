// A migrated database file installed as the shared connection, a private data
// directory, and a call helper that drives a command through the dispatcher
// exactly as the bridge does; for command tests of every area.
#pragma once

#include "db/connection.h"
#include "db/migrations.h"
#include "lib/dispatch.h"
#include "lib/test_support.h"
#include "logger/logger.h"
#include "util/clock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvr::test {

class CommandDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = db::testing::open_migrated(tmp_.path() / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
    db::testing::replace_database_manager(manager_);
  }
  void TearDown() override {
    if (!log_file_.empty()) logger::testing::replace_logger(nullptr);
    util::Clock::set(std::nullopt);
    db::testing::replace_database_manager(nullptr);
  }

  // Dispatches the call and waits (bounded) for its one answer.
  lib::CommandResult call_answer(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    AnswerBox box;
    EXPECT_TRUE(lib::dispatch_command(lib::Invoke{name, std::move(args), box.responder(), app_})) << name;
    return box.wait_answer();
  }
  AnswerValue call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return value_of(call_answer(name, std::move(args)));
  }
  // The answer's JSON text as the page gets it, or "ERR:" + the error.
  std::string call_text(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto r = call_answer(name, std::move(args));
    return r ? std::move(*r).text() : "ERR:" + r.error();
  }

  // Installs a logger writing into the private data directory.
  void capture_log() {
    auto owned = std::make_unique<logger::Logger>();
    ASSERT_TRUE(owned->init());
    log_file_ = owned->file_path();
    logger::testing::replace_logger(std::move(owned));
  }
  std::string log_text() const { return log_file_.empty() ? std::string() : read_text(log_file_); }

  void exec(const std::string& sql) {
    auto g = manager_->connection().lock();
    auto r = g->exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  std::optional<std::string> text(const std::string& sql) {
    auto g = manager_->connection().lock();
    auto r = g->query_text(sql);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  std::int64_t count(const std::string& sql) {
    auto g = manager_->connection().lock();
    auto r = g->query_int64(sql);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : -1;
  }

  TempDir tmp_;
  EnvOverride xdg_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  std::shared_ptr<db::DatabaseManager> manager_;
  std::filesystem::path log_file_;
};

}  // namespace kvr::test
