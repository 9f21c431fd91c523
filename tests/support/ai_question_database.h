// The database and model set-up of the question commands' tests: a seeded
// kvr.db in the private data directory (where the retrieval answers open their
// own connection), installed as the shared connection, and the AI
// configuration pointing at a model fake with retries one millisecond apart.
// Everything it installed is put back when it goes.
#pragma once

#include "ai/ai_config.h"
#include "db/connection.h"
#include "support/llm_fake.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kvr::test {

class AiQuestionDatabase {
 public:
  // Needs XDG_DATA_HOME set to a private folder. `tune` may change the
  // configuration before it is installed.
  static std::expected<std::unique_ptr<AiQuestionDatabase>, std::string> open(
      const LlmFake& fake, const std::function<void(ai::AiConfig&)>& tune = {});
  ~AiQuestionDatabase();
  AiQuestionDatabase(const AiQuestionDatabase&) = delete;
  AiQuestionDatabase& operator=(const AiQuestionDatabase&) = delete;

  const std::shared_ptr<db::DatabaseManager>& manager() const { return manager_; }

 private:
  explicit AiQuestionDatabase(std::shared_ptr<db::DatabaseManager> manager) : manager_(std::move(manager)) {}
  std::shared_ptr<db::DatabaseManager> manager_;
};

}  // namespace kvr::test
