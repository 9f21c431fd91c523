// A finished text sent line by line as "rag-stream-chunk" events: the chunks
// join back to the text, the pause count and the closing log line.
#include "ai/plan/dispatch_helpers.h"
#include "support/command_db_fixture.h"

namespace kvr::ai::plan {
namespace {

class LineStream : public kvr::test::CommandDbTest {
 protected:
  std::vector<std::string> chunks() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app_->events()) {
      EXPECT_EQ(name, "rag-stream-chunk");
      out.push_back(payload.get<std::string>());
    }
    return out;
  }
};

TEST_F(LineStream, ChunksRebuildTheTextAndThePausesAreCounted) {
  capture_log();
  struct Case {
    std::string text;
    std::vector<std::string> chunks;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"A\nB\nC", {"A", "\nB", "\nC"}, "lines=3 artificial_sleep_ms=24 "},
      {"", {}, "lines=1 artificial_sleep_ms=0 "},
      {"A\n", {"A", "\n"}, "lines=2 artificial_sleep_ms=12 "},
      {"\nB", {"\nB"}, "lines=2 artificial_sleep_ms=12 "},
      {"x\r\ny", {"x\r", "\ny"}, "lines=2 artificial_sleep_ms=12 "},
  };
  for (const auto& c : cases) {
    app_ = std::make_shared<kvr::test::FakeApp>();
    template_line_stream(app_, c.text, {}, nullptr);
    EXPECT_EQ(chunks(), c.chunks) << c.text;
    EXPECT_NE(log_text().find("[InsightTiming] template_markdown_stream " + c.log + "emit_ms="), std::string::npos)
        << c.log;
  }
}

TEST_F(LineStream, CancelIsReadBeforeEveryLine) {
  capture_log();
  // Already set: nothing sent, the full line count still logged.
  template_line_stream(app_, "a\nb\nc", [] { return true; }, nullptr);
  EXPECT_TRUE(chunks().empty());
  EXPECT_NE(log_text().find("template_markdown_stream lines=3 artificial_sleep_ms=0 "), std::string::npos);

  // Set while the first line's pause runs: the next line is not sent.
  int asked = 0;
  template_line_stream(app_, "a\nb\nc", [&] { return ++asked > 1; }, nullptr);
  EXPECT_EQ(chunks(), std::vector<std::string>{"a"});
  EXPECT_NE(log_text().find("template_markdown_stream lines=3 artificial_sleep_ms=12 "), std::string::npos);
}

TEST_F(LineStream, FirstSentChunkMarksTheRecordOnce) {
  capture_log();
  auto timing = insight::InsightTiming::start("insight_dispatch");
  template_line_stream(app_, "\nx\ny", {}, timing.get());
  const std::string log = log_text();
  const auto first = log.find("[InsightTiming] insight_dispatch first_chunk_ms=");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("source=template_line_stream", first), std::string::npos);
  EXPECT_EQ(log.find("first_chunk_ms=", log.find('\n', first)), std::string::npos);
  EXPECT_EQ(chunks(), (std::vector<std::string>{"\nx", "\ny"}));
}

}  // namespace
}  // namespace kvr::ai::plan
