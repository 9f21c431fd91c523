// The stored conversations of the question assistant and their messages:
// the records the page receives and the statements behind the conversation
// commands. Every function runs on a connection whose caller holds the
// shared lock and a transaction; none of them locks, begins, commits or logs.
// Errors are the database's own text.
#pragma once

#include "util/json_reader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kvr::util::sqlite {
class Connection;
}

namespace kvr::ai::conversation {

// One row of `conversations`, as the page receives it.
struct Conversation {
  std::string conversation_id;
  std::optional<std::string> title;
  std::int32_t message_count = 0;
  std::optional<std::string> deleted_at;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// One row of `conversation_messages`, as stored and as handed back. The JSON
// payload fields are texts the page serialised itself; they are never parsed.
struct StoredMessage {
  std::string message_id;
  std::string conversation_id;
  std::string role;
  std::string content;
  std::optional<std::string> sources_json;
  std::optional<std::int32_t> query_time_ms;
  std::optional<std::string> result_type;
  std::optional<std::string> structured_data_json;
  std::optional<std::string> metadata_json;
  std::optional<std::string> deleted_at;
  std::optional<std::string> created_at;
};

// The page forms: every field in declaration order, absent values as null.
constexpr auto json_record(std::type_identity<Conversation>) {
  using namespace util::json;
  using R = Conversation;
  return record<R>("Conversation", field("conversation_id", &R::conversation_id), field("title", &R::title),
                   field("message_count", &R::message_count), field("deleted_at", &R::deleted_at),
                   field("created_at", &R::created_at), field("updated_at", &R::updated_at));
}
constexpr auto json_record(std::type_identity<StoredMessage>) {
  using namespace util::json;
  using R = StoredMessage;
  return record<R>("StoredMessage", field("message_id", &R::message_id), field("conversation_id", &R::conversation_id),
                   field("role", &R::role), field("content", &R::content), field("sources_json", &R::sources_json),
                   field("query_time_ms", &R::query_time_ms), field("result_type", &R::result_type),
                   field("structured_data_json", &R::structured_data_json),
                   field("metadata_json", &R::metadata_json), field("deleted_at", &R::deleted_at),
                   field("created_at", &R::created_at));
}

// Inserts a live conversation with the database's timestamps.
std::expected<void, std::string> insert_conversation(util::sqlite::Connection& db, const std::string& id,
                                                     const std::optional<std::string>& title);
// The live conversation with this id; "Query returned no rows" when there is none.
std::expected<Conversation, std::string> load_live_conversation(util::sqlite::Connection& db, const std::string& id);
// Every live conversation, most recently active first.
std::expected<std::vector<Conversation>, std::string> list_live_conversations(util::sqlite::Connection& db);
// Renames a live conversation and moves its activity time on; no match is no error.
std::expected<void, std::string> rename_conversation(util::sqlite::Connection& db, const std::string& id,
                                                     const std::string& title);
// Marks the conversation and its live messages deleted (a first deletion time
// is kept); no match is no error.
std::expected<void, std::string> soft_delete_conversation(util::sqlite::Connection& db, const std::string& id);

// A page message object as it will be stored under `conversation_id`: known
// keys of the right JSON type are taken, everything else takes its default
// (empty texts, nulls). query_time_ms keeps the low 32 bits of a signed
// 64-bit integer. Never fails.
StoredMessage stored_message_from_page(const nlohmann::json& element, const std::string& conversation_id);
// Inserts the messages in order, each with the trips its texts name
// (db::record_trip_references), then raises the conversation's counter by
// `count` and moves its activity time on. The first failure stops the batch;
// the caller's transaction undoes it.
std::expected<void, std::string> append_messages(util::sqlite::Connection& db, const std::string& conversation_id,
                                                 const std::vector<StoredMessage>& messages, std::int32_t count);
// The live messages of a conversation in the order they were saved.
std::expected<std::vector<StoredMessage>, std::string> list_live_messages(util::sqlite::Connection& db,
                                                                          const std::string& conversation_id);

}  // namespace kvr::ai::conversation
