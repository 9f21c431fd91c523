// A finished text sent to the page the way a model answer streams: one line
// per "rag-stream-chunk", paced, so template answers and model answers look
// alike on the page.
#include "ai/plan/dispatch_helpers.h"

#include "ai/insight/phase_events.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <thread>

namespace kvr::ai::plan {

std::uint64_t ms_since(std::chrono::steady_clock::time_point since) {
  return insight::InsightTiming::elapsed_ms(since, std::chrono::steady_clock::now());
}

void template_line_stream(const lib::AppHandlePtr& app, std::string_view text,
                          const llm_client::CancelCheck& cancelled, insight::InsightTiming* timing) {
  const auto started = std::chrono::steady_clock::now();
  // Every line feed splits, empty pieces kept: "" is one empty line and a
  // trailing line feed gives a last empty line.
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::uint64_t paused_ms = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (cancelled && cancelled()) break;
    std::string chunk = i == 0 ? std::string(lines[i]) : "\n" + std::string(lines[i]);
    if (!chunk.empty()) {
      if (timing) timing->first_chunk("template_line_stream");
      insight::emit_rag_stream_chunk(app, chunk);
    }
    if (i + 1 < lines.size()) {
      // The command runs on a worker of its own, so pausing here holds up no other call.
      std::this_thread::sleep_for(kTemplateLinePause);
      paused_ms += static_cast<std::uint64_t>(kTemplateLinePause.count());
    }
  }
  logger::info(fmt::format("[InsightTiming] template_markdown_stream lines={} artificial_sleep_ms={} emit_ms={}",
                           lines.size(), paused_ms, ms_since(started)));
}

}  // namespace kvr::ai::plan
