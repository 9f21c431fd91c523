// One-reply retrieval answers over a seeded 100,000-ticket database, with the
// model fake answering at once: the whole question from opening the answer's
// own connection to the model's reply (rewrite, routing, slot filling, the
// fixed retrieval query, prompts, home-city line, intent log). The figure is
// the 95th percentile of the runs.
#include "ai/rag_engine/answer_engine.h"
#include "support/etl_seed.h"
#include "support/llm_fake.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace seed = kvr::test::etl_seed;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_rag_answer: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("kvr-bench-rag-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto m = seed::open_seed_database(dir / "kvr.db");
    if (!m) die(m.error());
    auto g = (*m)->connection().lock();
    if (auto mix = seed::generate_ticket_mix(*g, seed::TicketMix{100000, 42}); !mix) die(mix.error());
  }

  kvr::test::LlmFake fake;
  fake.set_default_chat_content("2024年3月共有若干张火车票。");
  kvr::ai::AiConfig config = kvr::ai::default_ai_config();
  config.llm_api_key = "bench-key";
  config.llm_base_url = fake.chat_url();
  config.embedding_base_url = fake.embeddings_url();
  const auto engine = kvr::ai::rag_engine::RagEngine::create(config);
  const std::string db_path = (dir / "kvr.db").string();

  // A question whose slots hold a time range and a ticket type: the fixed
  // query answers, and the model is asked once.
  const kvr::ai::rag_engine::RagQueryRequest request{"2024年3月这张火车票的金额是多少", {}, std::nullopt};
  constexpr int kWarmup = 3, kRuns = 40;
  std::vector<double> t;
  for (int i = 0; i < kWarmup + kRuns; ++i) {
    const auto start = Clock::now();
    auto r = kvr::ai::rag_engine::run_rag_query_blocking(db_path, engine, request);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r) die(r.error());
    if (r->answer != "2024年3月共有若干张火车票。") die("unexpected answer: " + r->answer.substr(0, 200));
    if (i >= kWarmup) t.push_back(ms);
  }
  std::sort(t.begin(), t.end());
  const double p95 = t[static_cast<std::size_t>(0.95 * static_cast<double>(t.size() - 1))];
  if (std::getenv("KVR_BENCH_EACH")) std::fprintf(stderr, "median %.1f ms\n", t[t.size() / 2]);
  fs::remove_all(dir);
  fmt::print("bench rag_answer_p95: {:.1f} ms\n", p95);
  return 0;
}
