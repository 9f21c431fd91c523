/*
 * Reads one insight question and hands it to the insight dispatch, whose result becomes the
 * command's answer. Arguments are read before anything else, so a bad call fails without a phase
 * event. Then the question is marked as running, the first phase is sent, and the same emitter
 * moves on into the dispatch. The one-reply command uses the same reader, so a change to it
 * affects both.
 */
#include "lib/insight_stream_command.h"

#include "ai/insight/phase_events.h"
#include "ai/plan/insight_dispatch.h"
#include "lib/args.h"
#include "lib/command_registry.h"
#include "lib/stream_cancel.h"
#include "logger/logger.h"

namespace kvr::lib {

std::expected<InsightQueryArgs, std::string> read_insight_query_args(std::string_view command,
                                                                     const nlohmann::json& args) {
  const Args a(command, args);
  InsightQueryArgs out;
  auto query = a.required<std::string>("query");
  if (!query) return std::unexpected(query.error());
  out.query = std::move(*query);

  auto history = a.required<nlohmann::json>("conversationHistory");
  if (!history) return std::unexpected(history.error());
  auto messages = ai::conversation::read_conversation_history(*history);
  if (!messages) return std::unexpected(a.invalid("conversationHistory", messages.error()));
  out.conversation_history = std::move(*messages);

  auto plan = a.optional<nlohmann::json>("lastQueryPlan");
  if (!plan) return std::unexpected(plan.error());
  // The outer layer, checked above, holds a read error; the inner one is empty when no plan was
  // given, and last_query_plan then stays empty.
  if (*plan) {
    auto read = ai::plan::deserialize_plan(**plan);
    if (!read) return std::unexpected(a.invalid("lastQueryPlan", read.error()));
    out.last_query_plan = std::move(*read);
  }
  return out;
}

void register_insight_stream_command(CommandRegistry& registry) {
  registry.add("ai_insight_query_stream", [](const CommandCall& call) -> CommandResult {
    auto args = read_insight_query_args(call.name, call.args);
    if (!args) return std::unexpected(args.error());
    logger::info("[命令] AI洞察流式查询: query=" + args->query);
    // cancel_ai_stream reaches this question while it runs, and only this one.
    const RunningQuestion running(call.cancel, call.app);
    const AppHandlePtr app = running.app();
    auto emitter = ai::insight::InsightPhaseEmitter::fresh(app, "plan");
    ai::insight::emit_insight_phase(emitter, "preparing");
    // The emitter is moved in here, so the "preparing" phase has to go out first. The one-reply
    // command passes nullopt and false in these places.
    auto answer = ai::plan::insight_dispatch(ai::plan::InsightDispatchRequest{
        app, std::move(emitter), std::move(args->query), std::move(args->conversation_history),
        std::move(args->last_query_plan), true, call.cancel});
    if (!answer) return std::unexpected(answer.error());
    return nlohmann::ordered_json(std::move(*answer));
  });
}

}  // namespace kvr::lib
