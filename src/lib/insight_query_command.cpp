// ai_insight_query: one insight question answered in one reply, without
// stream events (a hand-over to retrieval still streams, as that flow always
// does).
#include "lib/insight_query_command.h"

#include "ai/plan/insight_dispatch.h"
#include "lib/args.h"
#include "lib/command_registry.h"
#include "logger/logger.h"

namespace kvr::lib {

namespace {

// One earlier turn as the page sends it; its stored plan is read (so a
// malformed one is refused like any argument) but never sent to the model.
// replaced when the conversation history record gains its reader
struct HistoryMessage {
  std::string role;
  std::string content;
  std::optional<ai::plan::QueryPlan> query_plan;
};
constexpr auto json_record(std::type_identity<HistoryMessage>) {
  using namespace util::json;
  return record<HistoryMessage>("ConversationMessage", field("role", &HistoryMessage::role),
                                field("content", &HistoryMessage::content),
                                field("query_plan", &HistoryMessage::query_plan));
}

}  // namespace

void register_insight_query_command(CommandRegistry& registry) {
  registry.add("ai_insight_query", [](const CommandCall& call) -> CommandResult {
    Args args(call.name, call.args);
    auto query = args.required<std::string>("query");
    if (!query) return std::unexpected(query.error());
    auto history = args.required<std::vector<HistoryMessage>>("conversationHistory");
    if (!history) return std::unexpected(history.error());
    auto last_plan = args.optional<ai::plan::QueryPlan>("lastQueryPlan");
    if (!last_plan) return std::unexpected(last_plan.error());

    logger::info("[命令] AI洞察查询: query=" + *query);
    ai::plan::InsightDispatchRequest request;
    request.app = call.app;
    request.query = std::move(*query);
    request.conversation_history.reserve(history->size());
    for (auto& m : *history) request.conversation_history.push_back({std::move(m.role), std::move(m.content)});
    request.last_query_plan = std::move(*last_plan);
    request.stream = false;
    auto answer = ai::plan::insight_dispatch(std::move(request));
    if (!answer) return std::unexpected(answer.error());
    return nlohmann::ordered_json(*answer);  // keys stay in ascending order
  });
}

}  // namespace kvr::lib
