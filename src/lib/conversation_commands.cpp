// The conversation and message commands: short database steps on the shared
// connection, one transaction per step, the step's failure answered with the
// command's own prefix.
#include "lib/conversation_commands.h"

#include "ai/conversation/conversation_store.h"
#include "archive_record_service/store_operation.h"
#include "lib/args.h"
#include "lib/command_registry.h"
#include "logger/logger.h"
#include "util/debug_text.h"

#include <fmt/format.h>

namespace kvr::lib {
namespace {

namespace conv = ai::conversation;
namespace ars = archive_record_service;
using ars::Connection;
using Json = nlohmann::ordered_json;

// A step's value, or its prefixed failure, as the command's answer.
template <class T, class ToJson>
CommandResult answer(std::expected<T, std::string> r, ToJson to_json) {
  // The converter runs only on success, so it may use the value without a check. The error text
  // passes through unchanged, because the step has already put its prefix on it.
  if (!r) return std::unexpected(std::move(r.error()));
  return to_json(*r);
}

// For steps that yield no value: success is answered with JSON null, which the page can tell from
// an error.
CommandResult null_answer(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Json(nullptr);
}

// Runs two store steps that share one id made here. If the first fails, the second is not tried.
// If only the second fails, the page gets its error while the row inserted by the first stays.
CommandResult create_conversation(const CommandCall& call) {
  Args a(call.name, call.args);
  auto title = a.optional<std::string>("title");
  if (!title) return std::unexpected(title.error());
  logger::info("[命令] 创建新会话: title=" + util::debug_optional(*title));
  // Checked before an id is made. This answer is the bare text, without the prefix that a failing
  // step would carry.
  if (!db::database_manager()) return std::unexpected(std::string(ars::kDatabaseNotInitialized));
  const std::string id = ars::new_record_id();
  // The title is handed on as the optional it was parsed into, so a call without one still reaches
  // the insert.
  if (auto stored = ars::run_store_operation(
          "创建会话失败: ", [&](Connection& db) { return conv::insert_conversation(db, id, *title); });
      !stored) {
    return std::unexpected(stored.error());
  }
  // A second step: the row as the database wrote it (its timestamps).
  return answer(ars::run_store_operation("获取会话失败: ",
                                         [&](Connection& db) { return conv::load_live_conversation(db, id); }),
                [](const conv::Conversation& c) { return util::json::to_json(c); });
}

// Takes no arguments, so the call is ignored and the store function is passed directly as the
// step.
CommandResult list_conversations(const CommandCall&) {
  logger::info("[命令] 获取会话列表");
  return answer(ars::run_store_operation("获取会话列表失败: ", conv::list_live_conversations),
                [](const std::vector<conv::Conversation>& list) {
                  // Starts as an array because a default Json is null: with no conversations the
                  // page gets [] and can loop over it.
                  Json out = Json::array();
                  for (const auto& c : list) out.push_back(util::json::to_json(c));
                  return out;
                });
}

// Arguments are checked in the order id, then title, and the first bad one is answered. With both
// missing, the page hears only about conversationId, and the database is not touched.
CommandResult update_conversation_title(const CommandCall& call) {
  Args a(call.name, call.args);
  auto id = a.required<std::string>("conversationId");
  if (!id) return std::unexpected(id.error());
  auto title = a.required<std::string>("title");
  if (!title) return std::unexpected(title.error());
  logger::info(fmt::format("[命令] 更新会话标题: conversation_id={}, title={}", *id, *title));
  return null_answer(ars::run_store_operation(
      "更新会话标题失败: ", [&](Connection& db) { return conv::rename_conversation(db, *id, *title); }));
}

// Success is answered with null, so the page has to drop the conversation from its own list or ask
// for the list again.
CommandResult delete_conversation(const CommandCall& call) {
  Args a(call.name, call.args);
  auto id = a.required<std::string>("conversationId");
  if (!id) return std::unexpected(id.error());
  logger::info("[命令] 删除会话: conversation_id=" + *id);
  return null_answer(ars::run_store_operation(
      "删除会话失败: ", [&](Connection& db) { return conv::soft_delete_conversation(db, *id); }));
}

// Parses, converts and then stores the whole batch in one step, so all the messages share a single
// transaction and a failure is answered once for the batch.
CommandResult save_conversation_messages(const CommandCall& call) {
  Args a(call.name, call.args);
  auto id = a.required<std::string>("conversationId");
  if (!id) return std::unexpected(id.error());
  // Elements are taken as raw JSON here. Their fields are read later, by stored_message_from_page.
  auto messages = a.required<std::vector<nlohmann::json>>("messages");
  if (!messages) return std::unexpected(messages.error());
  logger::info(fmt::format("[命令] 保存会话消息: conversation_id={}, count={}", *id, messages->size()));
  // Stops before the conversion, so a large batch is not converted when there is no database to
  // take it.
  if (!db::database_manager()) return std::unexpected(std::string(ars::kDatabaseNotInitialized));
  // Converted before the lock is taken.
  std::vector<conv::StoredMessage> rows;
  rows.reserve(messages->size());
  // The conversation id comes from the call's own argument and is given to every message, in the
  // page's order.
  for (const auto& m : *messages) rows.push_back(conv::stored_message_from_page(m, *id));
  // The number of messages in this batch, not the conversation's total: three messages give 3. An
  // empty array gives 0 and still runs the step.
  const auto count = static_cast<std::int32_t>(rows.size());
  return null_answer(ars::run_store_operation(
      "插入消息失败: ", [&](Connection& db) { return conv::append_messages(db, *id, rows, count); }));
}

CommandResult get_conversation_messages(const CommandCall& call) {
  Args a(call.name, call.args);
  auto id = a.required<std::string>("conversationId");
  if (!id) return std::unexpected(id.error());
  logger::info("[命令] 获取会话消息: conversation_id=" + *id);
  return answer(ars::run_store_operation("获取消息失败: ",
                                         [&](Connection& db) { return conv::list_live_messages(db, *id); }),
                [](const std::vector<conv::StoredMessage>& list) {
                  // As with the conversation list, no messages means [] and not null.
                  Json out = Json::array();
                  for (const auto& m : list) out.push_back(util::json::to_json(m));
                  return out;
                });
}

}  // namespace

// All six block on the database, so they go through add and run on a worker. Each name has a Task
// row in the command table, which add requires; renaming one here without changing its row would
// drop the body.
void register_conversation_commands(CommandRegistry& registry) {
  registry.add("create_conversation", create_conversation);
  registry.add("list_conversations", list_conversations);
  registry.add("update_conversation_title", update_conversation_title);
  registry.add("delete_conversation", delete_conversation);
  registry.add("save_conversation_messages", save_conversation_messages);
  registry.add("get_conversation_messages", get_conversation_messages);
}

}  // namespace kvr::lib
