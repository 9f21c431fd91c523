#include "ai/conversation/conversation_message.h"

#include "util/json_reader.h"

namespace kvr::ai::conversation {

namespace {

// The message as it arrives, its plan still raw: the plan goes through the
// plan reader of its own (its caps and map check), not the record binder.
struct WireMessage {
  std::string role;
  std::string content;
  std::optional<nlohmann::json> query_plan;
};

constexpr auto json_record(std::type_identity<WireMessage>) {
  using namespace kvr::util::json;
  using T = WireMessage;
  return record<T>("ConversationMessage", field("role", &T::role), field("content", &T::content),
                   field_or_default("query_plan", &T::query_plan));
}

}  // namespace

std::expected<std::vector<ConversationMessage>, std::string> read_conversation_history(const nlohmann::json& value) {
  if (!value.is_array()) {
    // Not a list: the reader words the refusal ("invalid type: null, expected a sequence").
    return std::unexpected(util::json::from_json<std::vector<WireMessage>>(value).error().message);
  }
  std::vector<ConversationMessage> out;
  out.reserve(value.size());
  for (const nlohmann::json& item : value) {
    auto wire = util::json::from_json<WireMessage>(item);
    if (!wire) return std::unexpected(wire.error().message);
    ConversationMessage message{std::move(wire->role), std::move(wire->content)};
    if (wire->query_plan && !wire->query_plan->is_null()) {
      auto plan = plan::deserialize_plan(*wire->query_plan);
      if (!plan) return std::unexpected(plan.error());
      message.query_plan = std::move(*plan);
    }
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace kvr::ai::conversation
