/*
 * Keeps conversations and their messages in two SQLite tables and maps their rows to records.
 * Messages from the page pass through stored_message_from_page, which tolerates bad fields, and
 * then append_messages, which inserts them, records the trips they name and raises the
 * conversation's counter. Deleting only sets deleted_at, and the load and list queries skip rows
 * that have it. No function here opens a transaction, so the several statements of an append or a
 * delete are all-or-nothing only inside one held by the caller.
 */
#include "ai/conversation/conversation_store.h"

#include "db/rows.h"
#include "db/trip_references.h"
#include "util/sqlite.h"

#include <limits>

namespace kvr::ai::conversation {

namespace {

using util::sqlite::Statement;

// map_conversation reads the text columns by position, so this order and its indexes must change
// together. The trailing space lets callers append their WHERE clause directly.
constexpr std::string_view kConversationColumns =
    "SELECT conversation_id, title, message_count, deleted_at, created_at, updated_at FROM conversations ";

// The first column that cannot be read fails the whole row. Index 2 is not used below because
// message_count is read by its name.
std::expected<Conversation, std::string> map_conversation(const Statement& st) {
  Conversation c;
  auto id = db::read_required_text(st, 0);
  if (!id) return std::unexpected(id.error());
  c.conversation_id = std::move(*id);
  auto title = db::read_optional_text(st, 1);
  if (!title) return std::unexpected(title.error());
  c.title = std::move(*title);
  auto count = db::read_required_i32(st, "message_count");
  if (!count) return std::unexpected(count.error());
  c.message_count = *count;
  // Each pair ties a column index to the member it fills, so the three nullable times share one
  // read and one error path.
  for (auto [col, member] : {std::pair{3, &Conversation::deleted_at}, std::pair{4, &Conversation::created_at},
                             std::pair{5, &Conversation::updated_at}}) {
    auto v = db::read_optional_text(st, col);
    if (!v) return std::unexpected(v.error());
    c.*member = std::move(*v);
  }
  return c;
}

// Expects the column order of the SELECT in list_live_messages. Index 5 is absent from the pairs
// because query_time_ms is read by name, and a column inserted in that SELECT shifts every index
// after it.
std::expected<StoredMessage, std::string> map_message(const Statement& st) {
  StoredMessage m;
  for (auto [col, member] : {std::pair{0, &StoredMessage::message_id}, std::pair{1, &StoredMessage::conversation_id},
                             std::pair{2, &StoredMessage::role}, std::pair{3, &StoredMessage::content}}) {
    auto v = db::read_required_text(st, col);
    if (!v) return std::unexpected(v.error());
    m.*member = std::move(*v);
  }
  auto ms = db::read_optional_i32(st, "query_time_ms");
  if (!ms) return std::unexpected(ms.error());
  m.query_time_ms = *ms;
  for (auto [col, member] :
       {std::pair{4, &StoredMessage::sources_json}, std::pair{6, &StoredMessage::result_type},
        std::pair{7, &StoredMessage::structured_data_json}, std::pair{8, &StoredMessage::metadata_json},
        std::pair{9, &StoredMessage::deleted_at}, std::pair{10, &StoredMessage::created_at}}) {
    auto v = db::read_optional_text(st, col);
    if (!v) return std::unexpected(v.error());
    m.*member = std::move(*v);
  }
  return m;
}

// A missing key, a null and a value of another type, such as a number, all become the empty
// string.
std::string text_or_empty(const nlohmann::json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike text_or_empty, this keeps absence apart from emptiness: a missing or non-string value
// gives none, while "" stays an empty string.
std::optional<std::string> text_or_null(const nlohmann::json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A JSON integer within the signed 64-bit range, cut to its low 32 bits (the
// page's number, stored as the column's 32-bit value); anything else is null.
std::optional<std::int32_t> low_32_bits(const nlohmann::json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  std::int64_t v = 0;
  // is_number_integer is also true for unsigned values, so they are excluded here and get their
  // own range check below. A float, even 12.0, matches neither branch and gives none.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    v = it->get<std::int64_t>();
  } else if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // Checked before the cast, because a larger value would turn negative in the signed type.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    v = static_cast<std::int64_t>(u);
  } else {
    return std::nullopt;
  }
  // The cut goes through unsigned types and the result can change sign: 4294967301 (2^32 + 5)
  // becomes 5, and 3000000000 becomes -1294967296.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & 0xffffffffu));
}

}  // namespace

std::expected<void, std::string> insert_conversation(util::sqlite::Connection& db, const std::string& id,
                                                     const std::optional<std::string>& title) {
  // Columns not named here, among them message_count and the times, get the table's defaults.
  return db.execute("INSERT INTO conversations (conversation_id, title) VALUES (?1, ?2)", id, title);
}

std::expected<Conversation, std::string> load_live_conversation(util::sqlite::Connection& db, const std::string& id) {
  auto row = db::first_mapped_row(
      db, std::string(kConversationColumns) + "WHERE conversation_id = ?1 AND deleted_at IS NULL", map_conversation,
      id);
  if (!row) return std::unexpected(row.error());
  // An unknown id and a soft-deleted conversation end here alike, so the caller cannot tell them
  // apart.
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  return std::move(**row);
}

std::expected<std::vector<Conversation>, std::string> list_live_conversations(util::sqlite::Connection& db) {
  // Renaming and appending both refresh updated_at, which moves a conversation to the front of
  // this list.
  return db::all_mapped_rows(db, std::string(kConversationColumns) + "WHERE deleted_at IS NULL ORDER BY updated_at DESC",
                             map_conversation);
}

std::expected<void, std::string> rename_conversation(util::sqlite::Connection& db, const std::string& id,
                                                     const std::string& title) {
  // An unknown or deleted id matches no row, which SQLite treats as success, so the caller gets no
  // sign that nothing was renamed.
  return db.execute(
      "UPDATE conversations SET title = ?1, updated_at = CURRENT_TIMESTAMP WHERE conversation_id = ?2 AND "
      "deleted_at IS NULL",
      title, id);
}

std::expected<void, std::string> soft_delete_conversation(util::sqlite::Connection& db, const std::string& id) {
  // The deleted_at IS NULL condition makes a repeated delete harmless: the time of the first one
  // is kept.
  if (auto c = db.execute(
          "UPDATE conversations SET deleted_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE "
          "conversation_id = ?1 AND deleted_at IS NULL",
          id);
      !c) {
    return c;
  }
  // Runs even when the first statement matched no row. Messages already marked keep their earlier
  // time.
  return db.execute(
      "UPDATE conversation_messages SET deleted_at = CURRENT_TIMESTAMP WHERE conversation_id = ?1 AND deleted_at IS "
      "NULL",
      id);
}

// Never refuses an element: unusable fields become empty or none. An element's deleted_at and
// created_at are not read and stay none.
StoredMessage stored_message_from_page(const nlohmann::json& element, const std::string& conversation_id) {
  StoredMessage m;
  m.conversation_id = conversation_id;  // the element's own conversation_id is never read
  // Anything but an object gives a message with only the conversation id set.
  if (!element.is_object()) return m;
  m.message_id = text_or_empty(element, "message_id");
  m.role = text_or_empty(element, "role");
  m.content = text_or_empty(element, "content");
  m.sources_json = text_or_null(element, "sources_json");
  m.query_time_ms = low_32_bits(element, "query_time_ms");
  m.result_type = text_or_null(element, "result_type");
  m.structured_data_json = text_or_null(element, "structured_data_json");
  m.metadata_json = text_or_null(element, "metadata_json");
  return m;
}

// The conversation_id argument is what gets stored, not the one inside each message. The counter
// grows by count exactly as passed, independent of the length of messages.
std::expected<void, std::string> append_messages(util::sqlite::Connection& db, const std::string& conversation_id,
                                                 const std::vector<StoredMessage>& messages, std::int32_t count) {
  auto ins = db.prepare(
      "INSERT INTO conversation_messages (message_id, conversation_id, role, content, sources_json, query_time_ms, "
      "result_type, structured_data_json, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!ins) return std::unexpected(ins.error());
  for (const auto& m : messages) {
    // The statement is prepared once for all messages. SQLite refuses new bindings on a statement
    // that has been stepped and not reset, so the reset must come first.
    ins->reset();
    // Widened to 64 bits for binding; a missing time stays none.
    std::optional<std::int64_t> ms;
    if (m.query_time_ms) ms = *m.query_time_ms;
    auto done = ins->bind_all(m.message_id, conversation_id, m.role, m.content, m.sources_json, ms, m.result_type,
                              m.structured_data_json, m.metadata_json);
    if (done) done = ins->run();
    if (!done) return done;
    // The trips the message names stay stored while it is kept.
    std::vector<std::string_view> texts{m.content};
    // The views point into m's own strings, which outlive the call below. Only the content and
    // those JSON texts that are present are searched for trips.
    for (const auto* t : {&m.sources_json, &m.structured_data_json, &m.metadata_json})
      if (*t) texts.push_back(**t);
    // The holder is made from the table name and message id, which ties the references to this one
    // message. A failure returns before the counter is raised, with earlier inserts left for the
    // caller's transaction to undo.
    if (auto r = db::record_trip_references(db, db::trip_reference_holder("conversation_messages", m.message_id), texts);
        !r)
      return r;
  }
  // With an empty message list this is the only statement that takes effect, and it still
  // refreshes updated_at.
  return db.execute(
      "UPDATE conversations SET message_count = message_count + ?1, updated_at = CURRENT_TIMESTAMP WHERE "
      "conversation_id = ?2",
      static_cast<std::int64_t>(count), conversation_id);
}

// Looks only at the messages' own deleted_at, not the conversation's, and so relies on
// soft_delete_conversation marking both.
std::expected<std::vector<StoredMessage>, std::string> list_live_messages(util::sqlite::Connection& db,
                                                                          const std::string& conversation_id) {
  // Messages of one save usually share their second: rowid keeps the order
  // in which they were saved.
  return db::all_mapped_rows(
      db,
      "SELECT message_id, conversation_id, role, content, sources_json, query_time_ms, result_type, "
      "structured_data_json, metadata_json, deleted_at, created_at FROM conversation_messages WHERE conversation_id = "
      "?1 AND deleted_at IS NULL ORDER BY created_at ASC, rowid ASC",
      map_message, conversation_id);
}

}  // namespace kvr::ai::conversation
