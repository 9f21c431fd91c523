// Helpers of the insight dispatch and its presentation: the prompts the
// language model sees for an executed plan (model answers and hybrid
// narratives), the streaming of a finished text line by line, and the repair
// of a trip-review narrative. All pure except template_line_stream, which
// sends events and paces itself.
#pragma once

#include "ai/conversation/conversation_message.h"
#include "ai/insight/insight_timing.h"
#include "ai/llm_client/llm_client.h"
#include "lib/app_handle.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::plan {

struct TimelineItem;

// True when `name` is a plain SQL identifier: an ASCII letter or '_' first,
// then ASCII letters, digits or '_'. Empty text is not one. Callers rely on it
// before writing a name into statement text.
bool is_valid_sql_identifier(std::string_view name);

// --- Model answers of an executed plan -------------------------------------

// The query-result block of the user message: the response's "structured"
// as pretty JSON under its heading (an anomaly payload annotated first), then
// the template "content" as "已有摘要". Empty for an anomaly answer without
// "structured".
std::string build_context_info(std::string_view response_type, const nlohmann::json& response);
// A copy of an anomaly payload with "severity_zh" on every finding object,
// "severity_legend", and the all-tickets scope hints when "all_time" is true.
nlohmann::json annotate_anomaly_payload(nlohmann::json structured);
// The audit prompt for "anomaly", the distribution prompt for
// "trip_distribution", the analysis prompt for everything else.
std::string_view select_system_prompt(std::string_view response_type);
std::string build_user_message(std::string_view response_type, std::string_view home_city_line,
                               std::string_view question, std::string_view context_info);
// system, then the history's role and content in order, then user.
std::vector<llm_client::Message> build_chat_messages(std::string_view system_prompt,
                                                     const std::vector<conversation::ConversationMessage>& history,
                                                     std::string_view user_message);

// --- Hybrid narratives (trip reviews and ticket lists) ----------------------

// The trip-review prompt for "timeline", the ticket narrative prompt otherwise.
std::string_view hybrid_system_prompt(std::string_view answer_type);
std::string build_hybrid_user_prompt(std::string_view home_city_line, std::string_view question,
                                     std::string_view material);

// The model's trip-review narrative made final: a garbled text falls back to
// the template narrative with only the model's insight paragraph kept, the
// summary block is rewritten from the trips' own figures, headings and blank
// lines are normalised.
std::string finalize_trip_review(std::string_view narrative, std::string_view template_narrative,
                                 const std::vector<TimelineItem>& trips);

// --- Line streaming ---------------------------------------------------------

// Pause between two lines of template_line_stream.
inline constexpr std::chrono::milliseconds kTemplateLinePause{12};

// Sends `text` as "rag-stream-chunk" events, one line at a time ("\n" before
// every line after the first, an empty first line not sent), pausing
// kTemplateLinePause between lines on the calling worker. `cancelled` is
// asked before every line (empty: never cancelled); `timing` gets the
// first-chunk mark "template_line_stream". Logs one INFO line at the end.
// Never fails; a refused emit is ignored.
void template_line_stream(const lib::AppHandlePtr& app, std::string_view text,
                          const llm_client::CancelCheck& cancelled, insight::InsightTiming* timing);

// Whole milliseconds since `since` on the monotonic clock (0 if not later).
std::uint64_t ms_since(std::chrono::steady_clock::time_point since);

}  // namespace kvr::ai::plan
