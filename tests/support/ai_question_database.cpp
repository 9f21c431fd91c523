/*
 * Builds the test state in steps and undoes it in the destructor. The settings touched here are
 * process-wide, so two live objects would overwrite each other's, and the first to go would reset
 * both.
 */
#include "support/ai_question_database.h"

#include "ai/rag_engine/rag_engine.h"
#include "cloud_ai_config/cloud_ai_config.h"
#include "db/migrations.h"
#include "lib/data_dir.h"
#include "support/etl_seed.h"

#include <chrono>

namespace kvr::test {

std::expected<std::unique_ptr<AiQuestionDatabase>, std::string> AiQuestionDatabase::open(
    const LlmFake& fake, const std::function<void(ai::AiConfig&)>& tune) {
  auto dir = lib::resolve_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto m = etl_seed::open_seed_database(*dir / "kvr.db");
  if (!m) return std::unexpected(m.error());
  // The steps that return an error all come before this one, so a failed open leaves the shared
  // connection as it was.
  db::testing::replace_database_manager(*m);
  std::unique_ptr<AiQuestionDatabase> out(new AiQuestionDatabase(*m));
  ai::AiConfig config = ai::default_ai_config();
  config.llm_api_key = "test-key";
  config.llm_base_url = fake.chat_url();
  config.embedding_base_url = fake.embeddings_url();
  if (tune) tune(config);
  cloud_ai_config::testing::set_store(config);
  ai::rag_engine::rag_model_retry_delay_setting().set(std::chrono::milliseconds(1));
  return out;
}

AiQuestionDatabase::~AiQuestionDatabase() {
  cloud_ai_config::testing::reset_store();
  // Writes a fixed delay, not one remembered from open().
  ai::rag_engine::rag_model_retry_delay_setting().set(std::chrono::milliseconds(1000));
  db::testing::replace_database_manager(nullptr);
}

}  // namespace kvr::test
