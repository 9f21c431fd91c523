// One-reply retrieval answers over a seeded 100,000-ticket database, with the
// model fake answering at once: the whole question from opening the answer's
// own connection to the model's reply (rewrite, routing, slot filling, the
// fixed retrieval query, prompts, home-city line, intent log). The figure is
// the 95th percentile of the runs.
#include "ai/rag_engine/answer_engine.h"
#include "support/bench_database.h"
#include "support/bench_support.h"
#include "support/llm_fake.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using kvr::bench::die;

int main() {
  const kvr::bench::TempDir dir("rag");
  (void)kvr::bench::open_ticket_mix(dir / "kvr.db", 100000, false);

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
    const auto start = kvr::bench::Clock::now();
    auto r = kvr::ai::rag_engine::run_rag_query_blocking(db_path, engine, request);
    const double ms = kvr::bench::ms_since(start);
    if (!r) die(r.error());
    if (r->answer != "2024年3月共有若干张火车票。") die("unexpected answer: " + r->answer.substr(0, 200));
    if (i >= kWarmup) t.push_back(ms);
  }
  std::sort(t.begin(), t.end());
  const double p95 = t[static_cast<std::size_t>(0.95 * static_cast<double>(t.size() - 1))];
  if (std::getenv("KVR_BENCH_EACH")) std::fprintf(stderr, "median %.1f ms\n", t[t.size() / 2]);
  kvr::bench::print_figure("rag_answer_p95", p95, 1, "ms");
  return 0;
}
