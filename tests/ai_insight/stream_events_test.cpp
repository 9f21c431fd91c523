// Phase events, answer chunks and the closing event of streamed answers, the
// timing lines of a request, and the detail-section cut of template answers.
#include "ai/insight/answer_material.h"
#include "ai/insight/insight_timing.h"
#include "ai/insight/phase_events.h"
#include "lib/test_support.h"
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

namespace kvr::test {
namespace {

using namespace ai::insight;
using nlohmann::ordered_json;

// Flattens each recorded event to its name, a space and its JSON, so one string comparison covers
// the event order, the payload and the order of its keys.
std::vector<std::string> dumps(const FakeApp& app) {
  std::vector<std::string> out;
  for (const auto& [event, payload] : app.events()) out.push_back(event + " " + payload.dump());
  return out;
}

TEST(InsightPhaseEvents, NumbersPhasesAcrossTheHandOverToRetrieval) {
  auto app = std::make_shared<FakeApp>();
  auto plan = InsightPhaseEmitter::fresh(app, "plan");
  emit_insight_phase(plan, "preparing");
  emit_insight_phase(plan, "understanding");
  // with_path changes the path but continues the count, so the first rag phase carries seq 3. Only
  // fresh starts again at 1, even on the same app.
  auto rag = plan.with_path("rag");
  emit_insight_phase(rag, "searching");
  emit_insight_phase(rag, "generating");
  auto other = InsightPhaseEmitter::fresh(app, "rag");  // another question starts at 1
  emit_insight_phase(other, "preparing");
  EXPECT_THAT(dumps(*app), ::testing::ElementsAre(R"(ai-insight-phase {"path":"plan","phase":"preparing","seq":1})",
                                                  R"(ai-insight-phase {"path":"plan","phase":"understanding","seq":2})",
                                                  R"(ai-insight-phase {"path":"rag","phase":"searching","seq":3})",
                                                  R"(ai-insight-phase {"path":"rag","phase":"generating","seq":4})",
                                                  R"(ai-insight-phase {"path":"rag","phase":"preparing","seq":1})"));
}

// The sources value is copied unchanged, whatever its type: null stays null and an object keeps
// its key order. An empty array stands in only when the key is missing or the answer is not an
// object, as with the array that merely contains one.
TEST(InsightPhaseEvents, DonePayloadCopiesTheAnswersSources) {
  struct C {
    const char* answer;
    const char* done;
  };
  for (const auto& c : std::vector<C>{{R"({"content":"x"})", R"({"query_time_ms":7,"sources":[]})"},
                                      {R"({"sources":[1,2]})", R"({"query_time_ms":7,"sources":[1,2]})"},
                                      {R"({"sources":null})", R"({"query_time_ms":7,"sources":null})"},
                                      {R"({"sources":{"b":1,"a":2}})", R"({"query_time_ms":7,"sources":{"b":1,"a":2}})"},
                                      {R"([{"sources":[1]}])", R"({"query_time_ms":7,"sources":[]})"}})
    EXPECT_EQ(build_stream_done_payload(ordered_json::parse(c.answer), 7).dump(), c.done) << c.answer;
}

// Three calls produce five events. An empty string is still sent as a chunk, but content that is
// not a string sends none; the closing event follows in each case, so a listener is not left
// waiting. The timing pointer is optional, and the last two calls pass null.
TEST(InsightPhaseEvents, NonModelAnswerIsOneChunkThenTheClosingEvent) {
  auto app = std::make_shared<FakeApp>();
  auto timing = InsightTiming::start("insight_present");
  emit_non_llm_answer_once(app, ordered_json::parse(R"({"content":"他说\"好\"\n第二行\\","sources":["s"]})"), 12,
                           timing.get());
  emit_non_llm_answer_once(app, ordered_json::parse(R"({"content":""})"), 3, nullptr);
  emit_non_llm_answer_once(app, ordered_json::parse(R"({"content":5})"), 4, nullptr);
  EXPECT_THAT(dumps(*app), ::testing::ElementsAre(R"(rag-stream-chunk "他说\"好\"\n第二行\\")",
                                                  R"(rag-stream-done {"query_time_ms":12,"sources":["s"]})",
                                                  R"(rag-stream-chunk "")",
                                                  R"(rag-stream-done {"query_time_ms":3,"sources":[]})",
                                                  R"(rag-stream-done {"query_time_ms":4,"sources":[]})"));
}

// Installs a real logger that writes below a temporary directory, so the tests can check the
// timing lines as they reach the log file.
class InsightTimingTest : public ::testing::Test {
 protected:
  // The members are constructed before SetUp runs, so XDG_DATA_HOME already points into the
  // temporary directory when the logger picks its file. The path has to be read before the logger
  // is moved away.
  void SetUp() override {
    auto logger = std::make_unique<logger::Logger>();
    ASSERT_TRUE(logger->init());
    file_ = logger->file_path();
    logger::testing::replace_logger(std::move(logger));
  }
  // Runs before the members are destroyed, so the logger is replaced while its directory still
  // exists.
  void TearDown() override { logger::testing::replace_logger(nullptr); }
  // The "[InsightTiming]" messages, without timestamp and level.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(file_));
    // Lines without the marker are skipped, so other log output does not disturb the counts or
    // indexes in the tests.
    for (std::string line; std::getline(in, line);)
      if (auto at = line.find("[InsightTiming]"); at != std::string::npos) out.push_back(line.substr(at));
    return out;
  }
  // Must be declared before xdg_, whose initializer uses its path. Destruction runs in reverse, so
  // the override ends before the directory object does.
  TempDir tmp_;
  EnvOverride xdg_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
  std::filesystem::path file_;
};

// Start and the six calls after it leave six lines, because the second first_chunk is swallowed.
// The order of calls matters: finish does not close the timer, so a chunk reported after the first
// finish is still written, and first_chunk turns from no to yes between the two done lines.
TEST_F(InsightTimingTest, WritesOneLinePerMarkInTheFixedForms) {
  auto t = InsightTiming::start("insight_dispatch");
  t->phase("load_insight_config");
  // An empty detail still prints "detail=", unlike a plain phase call, which has no such field.
  t->phase_with_detail("execute_plan_done", "");
  t->finish("clarify");
  t->first_chunk("clarify");
  t->first_chunk("non_llm_once");  // only the first is written
  t->finish("plan_ok");
  const auto got = lines();
  // Has to be an ASSERT, since the checks below index up to got[5].
  ASSERT_EQ(got.size(), 6u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "[InsightTiming] insight_dispatch start");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[1], m, std::regex(R"(\[InsightTiming\] insight_dispatch phase=load_insight_config step_ms=(\d+) total_ms=(\d+))")));
  EXPECT_EQ(m[1], m[2]) << "the first phase counts from start";
  EXPECT_TRUE(std::regex_match(got[2], std::regex(R"(\[InsightTiming\] insight_dispatch phase=execute_plan_done step_ms=\d+ total_ms=\d+ detail=)")));
  EXPECT_TRUE(std::regex_match(got[3], std::regex(R"(\[InsightTiming\] insight_dispatch done outcome=clarify total_ms=\d+ first_chunk=no)")));
  EXPECT_TRUE(std::regex_match(got[4], std::regex(R"(\[InsightTiming\] insight_dispatch first_chunk_ms=\d+ source=clarify)")));
  EXPECT_TRUE(std::regex_match(got[5], std::regex(R"(\[InsightTiming\] insight_dispatch done outcome=plan_ok total_ms=\d+ first_chunk=yes)")));
}

// Eight threads share one timer. The first-chunk check and its marking must act as a single step,
// or two threads could both write the line; phase has no such limit and must write all eight.
TEST_F(InsightTimingTest, RacingFirstChunksWriteOneLine) {
  auto t = InsightTiming::start("rag_stream");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] {
    t->first_chunk("llm_sse");
    t->phase("retrieval");
  });
  // The threads hold t by reference and write to the log, so all are joined before the file is
  // read and before t goes out of scope.
  for (auto& th : threads) th.join();
  int first = 0, phases = 0;
  for (const auto& l : lines()) {
    // Each comparison adds 0 or 1, so the sums count matching lines.
    first += l.find("first_chunk_ms=") != std::string::npos;
    phases += l.find("phase=retrieval") != std::string::npos;
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(phases, 8);
}

TEST(DetailSectionCut, CutsBeforeTheFirstHeadingOfTheKind) {
  struct C {
    std::string kind;
    ordered_json response;
    std::string cut;
  };
  // Starts with a line break so that the heading stands on its own line when appended to other
  // text.
  const std::string tickets = "\n🧾 **票据明细**\n| a |";
  // The kind selects the heading: a ticket heading stays in a timeline answer. The heading also
  // counts without its emoji, and the earliest one decides, so the second case keeps only 摘要. What
  // remains is trimmed at both ends, including the ideographic space U+3000, while blank lines
  // inside survive. Content that opens with the heading and runs on in the same line is returned
  // whole. Other kinds, non-string content and non-object responses give an empty string.
  const std::vector<C> cases{
      {"tickets", {{"content", "第一段\n\n第二段\n" + tickets}}, "第一段\n\n第二段"},
      {"tickets", {{"content", "摘要\n**票据明细**\nx" + tickets}}, "摘要"},
      {"timeline", {{"content", "  行程概览 " + tickets}}, "行程概览 " + tickets},
      {"timeline", {{"content", "概览\n\u3000\n📑 **行程明细**\n表"}}, "概览"},
      {"tickets", {{"content", "🧾 **票据明细** 开头"}}, "🧾 **票据明细** 开头"},
      {"statistics", {{"content", "x" + tickets}}, ""},
      {"", {{"content", "x"}}, ""},
      {"tickets", {{"content", 5}}, ""},
      {"tickets", ordered_json::array({"x"}), ""},
      {"tickets", {{"content", " \n\t"}}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strip_detail_sections_from_content(c.response, c.kind), c.cut) << c.response.dump();
}

}  // namespace
}  // namespace kvr::test
