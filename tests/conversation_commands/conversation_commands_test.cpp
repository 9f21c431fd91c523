// The conversation and message commands driven through the dispatcher on a
// migrated database file.
#include "support/command_db_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::lib {
namespace {

using nlohmann::json;

// An ordered_json keeps its insertion order, so comparing this list checks the order of the fields
// as well as their presence.
std::vector<std::string> keys_of(const nlohmann::ordered_json& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

// Helpers that send commands through the dispatcher, as the page would. The ones returning ids
// keep the order of the answer, which lets a test compare sorting and filtering in one step.
class ConversationCommands : public test::CommandDbTest {
 protected:
  // A failure is recorded and gives an empty id, so the calling test goes on and may fail again
  // further down.
  std::string create(json args = json::object()) {
    auto r = call("create_conversation", std::move(args));
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["conversation_id"].get<std::string>() : "";
  }
  std::vector<std::string> listed_ids() {
    auto r = call("list_conversations");
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> ids;
    if (r)
      for (const auto& c : *r) ids.push_back(c["conversation_id"].get<std::string>());
    return ids;
  }
  std::vector<std::string> message_ids(const std::string& conversation) {
    auto r = call("get_conversation_messages", {{"conversationId", conversation}});
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> ids;
    if (r)
      for (const auto& m : *r) ids.push_back(m["message_id"].get<std::string>());
    return ids;
  }
  // Gives the answer as text: "null" when the batch was stored, "ERR:" and the message when it was
  // not.
  std::string save(const std::string& conversation, json messages) {
    return call_text("save_conversation_messages", {{"conversationId", conversation}, {"messages", std::move(messages)}});
  }
  // Only the three fields a row needs are filled in. The table's check accepts "user" and
  // "assistant" as used here and refuses "system".
  static json message(const std::string& id, const std::string& role = "user", const std::string& content = "内容") {
    return {{"message_id", id}, {"role", role}, {"content", content}};
  }
};

TEST_F(ConversationCommands, CreateAnswersTheStoredRowAndLogsTheTitle) {
  capture_log();
  // An explicit null is taken like a missing title: NULL is stored and the log shows None.
  auto untitled = call("create_conversation", {{"title", nullptr}});
  ASSERT_TRUE(untitled) << untitled.error();
  // The quote and the backslash must be stored unchanged, yet appear escaped in the log line
  // checked at the end.
  auto titled = call("create_conversation", {{"title", "差旅\"总结\\"}});
  ASSERT_TRUE(titled) << titled.error();

  EXPECT_EQ(keys_of(*titled), (std::vector<std::string>{"conversation_id", "title", "message_count", "deleted_at",
                                                        "created_at", "updated_at"}));
  EXPECT_TRUE((*untitled)["title"].is_null());
  EXPECT_EQ((*titled)["title"], "差旅\"总结\\");
  EXPECT_EQ((*titled)["message_count"], 0);
  EXPECT_TRUE((*titled)["deleted_at"].is_null());
  EXPECT_TRUE((*titled)["created_at"].is_string());
  // A new row takes one time for both columns; later tests rely on updated_at moving on its own.
  EXPECT_EQ((*titled)["created_at"], (*titled)["updated_at"]);
  const std::string id = (*titled)["conversation_id"];
  EXPECT_EQ(text("SELECT title FROM conversations WHERE conversation_id = '" + id + "'"), "差旅\"总结\\");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE title IS NULL"), 1);

  // A random version-4 id in lower-case groups 8-4-4-4-12.
  for (const auto& c : {*untitled, *titled}) {
    const std::string cid = c["conversation_id"];
    ASSERT_EQ(cid.size(), 36u) << cid;
    // The hyphens follow groups of 8, 4, 4 and 4 digits: 8, then 8+1+4 = 13, 18 and 23. With 32
    // digits that makes 36 characters.
    for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(cid[pos], '-') << cid;
    // Index 14 opens the third group and holds the version digit.
    EXPECT_EQ(cid[14], '4') << cid;
    // Index 19 opens the fourth group, where the variant bits allow only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(cid[19]), std::string::npos) << cid;
    EXPECT_EQ(cid.find_first_not_of("0123456789abcdef-"), std::string::npos) << cid;
  }
  EXPECT_NE((*untitled)["conversation_id"], (*titled)["conversation_id"]);

  const std::string log = log_text();
  EXPECT_NE(log.find("[命令] 创建新会话: title=None\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[命令] 创建新会话: title=Some(\"差旅\\\"总结\\\\\")\n"), std::string::npos) << log;
}

TEST_F(ConversationCommands, ListRenameAndDeleteFollowTheActivityTime) {
  EXPECT_EQ(call_text("list_conversations"), "[]");
  const std::string a = create({{"title", "甲"}});
  const std::string b = create({{"title", "乙"}});
  const std::string c = create();
  // Rows created this quickly can share a timestamp, so fixed days are set: 甲 gets the 3rd, 乙 the
  // 2nd, and the untitled one falls to ELSE and the 1st. The newest is expected first.
  exec("UPDATE conversations SET updated_at = '2024-01-0' || (CASE title WHEN '甲' THEN 3 WHEN '乙' THEN 2 ELSE 1 END) "
       "|| ' 00:00:00'");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{a, b, c}));

  // A rename moves the conversation to the head; an empty title is stored as it is.
  EXPECT_EQ(call_text("update_conversation_title", {{"conversationId", c}, {"title", ""}}), "null");
  // The rename stamps the current time, which is later than the 2024 dates, so the oldest entry
  // jumps to the front.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{c, a, b}));
  EXPECT_EQ(text("SELECT title FROM conversations WHERE conversation_id = '" + c + "'"), "");

  // Delete marks the conversation and its live messages; messages deleted
  // before keep their time, a second delete keeps the first time.
  ASSERT_EQ(save(a, json::array({message("m1"), message("m2", "assistant")})), "null");
  // One message gets an old deletion time, so that overwriting it during the conversation's delete
  // would show.
  exec("UPDATE conversation_messages SET deleted_at = '2020-01-01 00:00:00' WHERE message_id = 'm1'");
  EXPECT_EQ(call_text("delete_conversation", {{"conversationId", a}}), "null");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{c, b}));
  EXPECT_EQ(text("SELECT deleted_at FROM conversation_messages WHERE message_id = 'm1'"), "2020-01-01 00:00:00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_messages WHERE message_id = 'm2' AND deleted_at IS NOT NULL"), 1);
  // The time is replaced by a fixed one because two deletes within a second could otherwise look
  // alike.
  exec("UPDATE conversations SET deleted_at = '2021-01-01 00:00:00' WHERE conversation_id = '" + a + "'");
  EXPECT_EQ(call_text("delete_conversation", {{"conversationId", a}}), "null");
  EXPECT_EQ(text("SELECT deleted_at FROM conversations WHERE conversation_id = '" + a + "'"), "2021-01-01 00:00:00");

  // A deleted conversation can no longer be renamed; unknown ids change nothing.
  EXPECT_EQ(call_text("update_conversation_title", {{"conversationId", a}, {"title", "新"}}), "null");
  // The command still answered "null", so only the stored title can show that the rename had no
  // effect.
  EXPECT_EQ(text("SELECT title FROM conversations WHERE conversation_id = '" + a + "'"), "甲");
  EXPECT_EQ(call_text("update_conversation_title", {{"conversationId", "nope"}, {"title", "新"}}), "null");
  EXPECT_EQ(call_text("delete_conversation", {{"conversationId", "nope"}}), "null");
  // Deleting only marks rows; the three created at the start are still in the table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 3);
}

TEST_F(ConversationCommands, MessagesComeBackInSavedOrderWithTheirFields) {
  const std::string id = create();
  // An old time makes the change visible when saving touches the conversation.
  exec("UPDATE conversations SET updated_at = '2024-01-01 00:00:00'");
  // Ids chosen against their sort order: only the saving order may decide.
  json first = json::array({message("z", "user", "问题"), message("a", "assistant", "回答"), message("m")});
  // Only the second message gets the optional fields; the first goes without, to show that they
  // read back as null.
  first[1]["sources_json"] = R"([{"ticket_record_id":"t1"}])";
  first[1]["query_time_ms"] = 1234;
  first[1]["result_type"] = "rag";
  first[1]["structured_data_json"] = "{}";
  first[1]["metadata_json"] = R"({"k":1})";
  first[1]["conversation_id"] = "other";  // never read
  ASSERT_EQ(save(id, first), "null");
  // A second batch whose id "b" would sort before "m" and "z", so sorting by id would break the
  // expected order.
  ASSERT_EQ(save(id, json::array({message("b", "assistant")})), "null");
  // Later saves come after earlier ones even when the clock reads the same second.
  EXPECT_EQ(message_ids(id), (std::vector<std::string>{"z", "a", "m", "b"}));
  // The counter adds up over both saves: 3 + 1 = 4.
  EXPECT_EQ(count("SELECT message_count FROM conversations WHERE conversation_id = '" + id + "'"), 4);
  EXPECT_NE(text("SELECT updated_at FROM conversations WHERE conversation_id = '" + id + "'"), "2024-01-01 00:00:00");

  auto read = call("get_conversation_messages", {{"conversationId", id}});
  ASSERT_TRUE(read) << read.error();
  const auto& answer = (*read)[1];
  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"message_id", "conversation_id", "role", "content", "sources_json",
                                      "query_time_ms", "result_type", "structured_data_json", "metadata_json",
                                      "deleted_at", "created_at"}));
  // The id passed to the command wins over the "other" in the message.
  EXPECT_EQ(answer["conversation_id"], id);
  EXPECT_EQ(answer["content"], "回答");
  EXPECT_EQ(answer["sources_json"], R"([{"ticket_record_id":"t1"}])");
  EXPECT_EQ(answer["query_time_ms"], 1234);
  EXPECT_EQ(answer["result_type"], "rag");
  EXPECT_EQ(answer["structured_data_json"], "{}");
  EXPECT_EQ(answer["metadata_json"], R"({"k":1})");
  EXPECT_TRUE(answer["deleted_at"].is_null());
  EXPECT_TRUE(answer["created_at"].is_string());
  EXPECT_TRUE((*read)[0]["sources_json"].is_null());
  EXPECT_TRUE((*read)[0]["query_time_ms"].is_null());

  // No messages, or no such conversation: an empty list.
  EXPECT_EQ(call_text("get_conversation_messages", {{"conversationId", "nope"}}), "[]");
}

TEST_F(ConversationCommands, PageValuesOfTheWrongKindAreStoredAsNull) {
  const std::string id = create();
  // The sources value has no expected counterpart here: the check derives it from whether the
  // input is a string.
  struct Case {
    const char* name;
    json sources;
    json time;
    json expected_time;
  };
  // An integer that fits 64 signed bits is cut to its low 32 bits: 4294967297 is 2^32 + 1 and
  // becomes 1, while -5 stays -5. A fraction, a text or 18446744073709551615, beyond the signed
  // range, becomes null. Sources are kept only as text, so the last row alone keeps its "[]".
  const std::vector<Case> cases = {
      {"fraction", json::object({{"a", 1}}), 1234.5, nullptr},
      {"negative", json::array({1}), -5, -5},
      {"beyond 32 bits", nullptr, 4294967297LL, 1},
      {"beyond 64 bits", 7, 18446744073709551615ULL, nullptr},
      {"text", "[]", "12", nullptr},
  };
  // All cases go out in one batch, so a wrong value in one of them must not stop the others. Saved
  // order equals case order, which lets the check below use the same index.
  json batch = json::array();
  for (const auto& c : cases) {
    json m = message(c.name);
    m["sources_json"] = c.sources;
    m["query_time_ms"] = c.time;
    batch.push_back(m);
  }
  ASSERT_EQ(save(id, batch), "null");
  auto read = call("get_conversation_messages", {{"conversationId", id}});
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& got = (*read)[i];
    EXPECT_EQ(got["message_id"], cases[i].name);
    // The answer is an ordered_json and the expectation a plain json; a round trip through text
    // makes them comparable.
    EXPECT_EQ(json::parse(got["query_time_ms"].dump()), cases[i].expected_time) << cases[i].name;
    EXPECT_EQ(got["sources_json"], cases[i].sources.is_string() ? cases[i].sources : json(nullptr)) << cases[i].name;
  }
}

TEST_F(ConversationCommands, AFailedSaveStoresNothingOfTheBatch) {
  const std::string id = create();
  // This row supplies the duplicate id for a later case and is the only one that may remain at the
  // end.
  ASSERT_EQ(save(id, json::array({message("kept")})), "null");
  struct Case {
    const char* name;
    std::string conversation;
    json messages;
    const char* cause;  // part of the database text
  };
  // Most rows put a valid message before the bad one, so a save without a rollback would leave
  // that message behind. A plain text element ends in the role check instead of an argument error.
  // Two messages without an id collide with each other, so a missing id is not replaced by a
  // generated one.
  const std::vector<Case> cases = {
      {"a role outside the check", id, json::array({message("x1"), message("x2", "system")}), "CHECK constraint"},
      {"an element that is no object", id, json::array({message("x3"), "text"}), "CHECK constraint"},
      {"two messages without id", id, json::array({json{{"role", "user"}, {"content", "a"}},
                                                   json{{"role", "user"}, {"content", "b"}}}),
       "UNIQUE constraint"},
      {"an id already stored", id, json::array({message("x4"), message("kept")}), "UNIQUE constraint"},
      {"no such conversation", "nope", json::array({message("x5")}), "FOREIGN KEY constraint"},
  };
  for (const auto& c : cases) {
    const std::string r = save(c.conversation, c.messages);
    EXPECT_TRUE(r.starts_with("ERR:插入消息失败: ")) << c.name << ": " << r;
    // The prefix is the same for each case, so the constraint's name is what shows that the
    // intended rule stopped the batch.
    EXPECT_NE(r.find(c.cause), std::string::npos) << c.name << ": " << r;
  }
  // Only "kept" is left, and the counter below agrees with it: neither rows nor count of a failed
  // batch survive.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_messages"), 1);
  EXPECT_EQ(count("SELECT message_count FROM conversations WHERE conversation_id = '" + id + "'"), 1);

  // An empty batch is no failure, with or without a conversation row.
  EXPECT_EQ(save(id, json::array()), "null");
  // With no message there is no insert, so the foreign key that stopped "x5" does not come into
  // play.
  EXPECT_EQ(save("nope", json::array()), "null");
  EXPECT_EQ(count("SELECT message_count FROM conversations WHERE conversation_id = '" + id + "'"), 1);
}

TEST_F(ConversationCommands, ADeletedConversationStillTakesMessagesButListsNone) {
  const std::string id = create();
  ASSERT_EQ(save(id, json::array({message("m1")})), "null");
  ASSERT_EQ(call_text("delete_conversation", {{"conversationId", id}}), "null");
  // The list is empty because the message was marked deleted together with its conversation.
  EXPECT_EQ(call_text("get_conversation_messages", {{"conversationId", id}}), "[]");
  // The conversation's row still exists, so the foreign key holds and the save goes through.
  ASSERT_EQ(save(id, json::array({message("m2")})), "null");
  // The counter includes the deleted "m1": 1 + 1 = 2, although only "m2" is listed.
  EXPECT_EQ(count("SELECT message_count FROM conversations WHERE conversation_id = '" + id + "'"), 2);
  EXPECT_EQ(message_ids(id), (std::vector<std::string>{"m2"}));
}

TEST_F(ConversationCommands, UnreadableRowsFailTheWholeList) {
  const std::string id = create();
  ASSERT_EQ(save(id, json::array({message("m1"), message("m2")})), "null");
  // 4294967296 is 2^32, one more than 32 bits can hold. It is written by SQL because a save would
  // cut the value down before storing it.
  exec("UPDATE conversation_messages SET query_time_ms = 4294967296 WHERE message_id = 'm2'");
  const std::string messages = call_text("get_conversation_messages", {{"conversationId", id}});
  // "m1" is readable, yet the answer is an error and not a shorter list.
  EXPECT_TRUE(messages.starts_with("ERR:获取消息失败: Integral value (4294967296) out of range")) << messages;
  // SQLite keeps text that is no number as text even in an integer column, so reading the counter
  // then fails on its type.
  exec("UPDATE conversations SET message_count = 'many'");
  const std::string list = call_text("list_conversations");
  EXPECT_TRUE(list.starts_with("ERR:获取会话列表失败: Invalid column type")) << list;
}

TEST_F(ConversationCommands, AFailedStepAnswersItsPrefixAndChangesNothing) {
  const std::string id = create({{"title", "甲"}});
  ASSERT_EQ(save(id, json::array({message("m1")})), "null");
  // The trigger makes one chosen statement abort with "stop", and that text has to follow the
  // command's own prefix in the answer.
  struct Case {
    const char* name;
    const char* command;
    json args;
    const char* trigger;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"insert", "create_conversation", json::object(),
       "CREATE TRIGGER f BEFORE INSERT ON conversations BEGIN SELECT RAISE(ABORT, 'stop'); END",
       "ERR:创建会话失败: stop"},
      {"rename", "update_conversation_title", {{"conversationId", id}, {"title", "乙"}},
       "CREATE TRIGGER f BEFORE UPDATE ON conversations BEGIN SELECT RAISE(ABORT, 'stop'); END",
       "ERR:更新会话标题失败: stop"},
      // The messages' update fails after the conversation's: both are undone.
      {"delete", "delete_conversation", {{"conversationId", id}},
       "CREATE TRIGGER f BEFORE UPDATE ON conversation_messages BEGIN SELECT RAISE(ABORT, 'stop'); END",
       "ERR:删除会话失败: stop"},
      // The counter update fails after the insert: the message is undone.
      {"save", "save_conversation_messages", {{"conversationId", id}, {"messages", json::array({message("m2")})}},
       "CREATE TRIGGER f BEFORE UPDATE ON conversations BEGIN SELECT RAISE(ABORT, 'stop'); END",
       "ERR:插入消息失败: stop"},
  };
  for (const auto& c : cases) {
    // The trigger exists for one command only. It is dropped before the next case because they all
    // use the name f.
    exec(c.trigger);
    EXPECT_EQ(call_text(c.command, c.args), c.expected) << c.name;
    exec("DROP TRIGGER f");
  }
  // One joined line covers all the cases: the title is not 乙, the counter is still 1 and nothing
  // is marked deleted. It needs no WHERE, since the failed insert left a single conversation.
  EXPECT_EQ(text("SELECT title || ' ' || message_count || ' ' || ifnull(deleted_at, 'live') FROM conversations"),
            "甲 1 live");
  EXPECT_EQ(message_ids(id), (std::vector<std::string>{"m1"}));
  // A read-back that fails: the row stays stored, its id never reaches the page.
  exec("CREATE TRIGGER f AFTER INSERT ON conversations BEGIN "
       "UPDATE conversations SET deleted_at = '2020-01-01 00:00:00' WHERE conversation_id = NEW.conversation_id; END");
  // The trigger marks the new row deleted at once, so the read that follows the insert looks for a
  // live row and finds none.
  EXPECT_EQ(call_text("create_conversation"), "ERR:获取会话失败: Query returned no rows");
  // The first conversation and the one just inserted: this failure comes after the row was stored
  // and does not undo it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 2);
}

TEST_F(ConversationCommands, ArgumentsAndAMissingDatabaseAreRefused) {
  struct Case {
    const char* command;
    json args;
    const char* expected;
  };
  // A wrong type and a missing key give different texts, but both name the argument and the
  // command. An object is no substitute for the message list.
  const std::vector<Case> refused = {
      {"create_conversation", {{"title", 5}},
       "invalid args `title` for command `create_conversation`: invalid type: integer `5`, expected a string"},
      {"update_conversation_title", {{"conversationId", "c"}},
       "invalid args `title` for command `update_conversation_title`: command update_conversation_title missing "
       "required key title"},
      {"delete_conversation", json::object(),
       "invalid args `conversationId` for command `delete_conversation`: command delete_conversation missing "
       "required key conversationId"},
      {"save_conversation_messages", {{"conversationId", "c"}, {"messages", json::object()}},
       "invalid args `messages` for command `save_conversation_messages`: invalid type: map, expected a sequence"},
  };
  // These run while the database is still in place, so the refusals come from the arguments alone.
  for (const auto& c : refused) EXPECT_EQ(call_text(c.command, c.args), std::string("ERR:") + c.expected) << c.command;

  // Done last, because from here on the commands find no database.
  db::testing::replace_database_manager(nullptr);
  // The arguments are all valid here, so nothing but the missing database can be reported. Even
  // the empty batch, which otherwise succeeds without a conversation, is refused.
  const std::vector<std::pair<const char*, json>> calls = {
      {"create_conversation", json::object()},
      {"list_conversations", json::object()},
      {"update_conversation_title", {{"conversationId", "c"}, {"title", "t"}}},
      {"delete_conversation", {{"conversationId", "c"}}},
      {"save_conversation_messages", {{"conversationId", "c"}, {"messages", json::array()}}},
      {"get_conversation_messages", {{"conversationId", "c"}}},
  };
  for (const auto& [command, args] : calls) EXPECT_EQ(call_text(command, args), "ERR:数据库未初始化") << command;
}

}  // namespace
}  // namespace kvr::lib
