// A private data directory (XDG_DATA_HOME), the cloud fake, a fake page
// handle, a log file to read, and short handshake and request bounds.
#pragma once

#include "cloud_ai_config/cloud_ai_config.h"
#include "cloud_ocr_config/cloud_ocr_config.h"
#include "cloud_session/token_refresh.h"
#include "lib/data_dir.h"
#include "lib/test_support.h"
#include "logger/logger.h"
#include "support/cloud_fake.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace kvr::test {

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_session::CloudTimings t;
    t.answer_timeout = std::chrono::milliseconds(600);
    t.settle_pause = std::chrono::milliseconds(5);
    t.config_request = std::chrono::milliseconds(700);
    t.invoice_request = std::chrono::milliseconds(700);
    cloud_session::set_cloud_timings(t);
    cloud_ocr_config::testing::reset_store();
    cloud_ai_config::testing::reset_store();
    auto logger = std::make_unique<logger::Logger>();
    ASSERT_TRUE(logger->init());
    log_file_ = logger->file_path();
    logger::testing::replace_logger(std::move(logger));
    app_ = std::make_shared<FakeApp>();
  }
  void TearDown() override {
    for (auto& t : pages_) t.join();
    logger::testing::replace_logger(nullptr);
    cloud_session::set_cloud_timings({});
  }

  std::filesystem::path data_dir() const { return dir_.path() / std::string(lib::kAppIdentifier); }
  void write_session(const std::string& text) {
    std::filesystem::create_directories(data_dir());
    write_text(data_dir() / "cloud-session.json", text);
  }
  void write_session_for(const std::string& token) { write_session(cloud_session_json(fake_.base_url(), token)); }
  std::string log_text() const { return read_text(log_file_); }

  // The fake page answers the next refresh request: it rewrites the session
  // with `token`, then emits "token-refreshed" (bounded wait for the ask).
  void page_answers_with(const std::string& token, int times = 1) {
    pages_.emplace_back([this, token, times] {
      if (!eventually([&] { return app_->listener_count() >= static_cast<std::size_t>(times); })) return;
      write_session_for(token);
      app_->page_emit("token-refreshed");
    });
  }
  std::size_t event_count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& [e, _] : app_->events()) n += e == name;
    return n;
  }

  TempDir dir_;
  EnvOverride xdg_{"XDG_DATA_HOME", dir_.path().string()};
  CloudFake fake_;
  std::shared_ptr<FakeApp> app_;
  std::filesystem::path log_file_;
  std::vector<std::thread> pages_;
};

}  // namespace kvr::test
