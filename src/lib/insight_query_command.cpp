// ai_insight_query: one insight question answered in one reply, without
// stream events (a hand-over to retrieval still streams, as that flow always
// does).
#include "lib/insight_query_command.h"

#include "ai/plan/insight_dispatch.h"
#include "lib/command_registry.h"
#include "lib/insight_stream_command.h"
#include "logger/logger.h"

namespace kvr::lib {

void register_insight_query_command(CommandRegistry& registry) {
  registry.add("ai_insight_query", [](const CommandCall& call) -> CommandResult {
    // The same three arguments as the streamed twin, read by the same reader.
    auto args = read_insight_query_args(call.name, call.args);
    if (!args) return std::unexpected(args.error());

    logger::info("[命令] AI洞察查询: query=" + args->query);
    auto answer = ai::plan::insight_dispatch(ai::plan::InsightDispatchRequest{
        call.app, std::nullopt, std::move(args->query), std::move(args->conversation_history),
        std::move(args->last_query_plan), false, call.cancel});
    if (!answer) return std::unexpected(answer.error());
    return nlohmann::ordered_json(*answer);  // keys stay in ascending order
  });
}

}  // namespace kvr::lib
