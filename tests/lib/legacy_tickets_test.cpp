/*
 * Checks how a list of tickets becomes JSON text, is stored as `tickets.json` and is read back,
 * first through the library functions and then through the `load_tickets` and `save_tickets`
 * commands. `sample` supplies a filled ticket that the tests alter, and `run` passes arguments to
 * a registered command. Each test works in its own temporary directory, so the file is the state
 * that its saves and loads share. Failures are compared by message text, which makes the wording
 * part of the tested behaviour.
 */
#include "lib/command_registry.h"
#include "lib/legacy_tickets.h"
#include "lib/test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace kvr::lib {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Optional fields such as `attachment_path` and `raw_content` stay unset so that they come out as
// null. The subject holds a newline, quotes and a backslash to exercise escaping, and the place
// names are multi-byte text.
Ticket sample(std::string id) {
  Ticket t;
  t.id = std::move(id);
  t.ticket_type = "train";
  t.ticket_number = "E123";
  t.amount = 35;
  t.date = "2024-05-01";
  t.departure = "北京南";
  t.arrival = "上海虹桥";
  t.passenger_name = "张三";
  t.email_subject = "line\nbreak \"q\" back\\slash";
  t.is_archived = true;
  t.archive_date = "2024-05-02";
  t.has_attachment = true;
  t.attachment_size = 0;
  return t;
}

// Calls the registered body directly, with a null third member in the call, and unwraps the answer
// into a value or an error.
test::AnswerValue run(const std::string& name, nlohmann::json args) {
  CommandCall call{name, std::move(args), nullptr};
  return test::value_of(command_registry().find(name).body(call));
}

TEST(LegacyTickets, WrittenFormAndRoundTrip) {
  TempDir dir;
  auto t = sample("1");
  auto u = sample("2");
  // A whole amount must keep its fraction (35 becomes `35.0`), while a tiny one takes the exponent
  // form `-1.5e-7`.
  u.amount = -1.5e-7;
  // The largest unsigned 64-bit value would not survive a detour through a signed integer or a
  // double.
  u.attachment_size = std::numeric_limits<std::uint64_t>::max();
  // An empty string must stay distinct from an unset one: this ticket ends in `""`, the first in
  // `null`.
  u.raw_content = "";
  const std::vector<Ticket> list = {t, u};
  const std::string text = serialize_tickets_json(list);
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"1\",\n    \"ticket_type\": \"train\",\n")) << text;
  EXPECT_NE(text.find("    \"amount\": 35.0,\n"), std::string::npos);
  EXPECT_NE(text.find("    \"amount\": -1.5e-7,\n"), std::string::npos);
  EXPECT_NE(text.find("\"email_subject\": \"line\\nbreak \\\"q\\\" back\\\\slash\""), std::string::npos);
  EXPECT_NE(text.find("\"departure\": \"北京南\""), std::string::npos);
  EXPECT_NE(text.find("    \"attachment_path\": null,\n    \"raw_content\": null\n  },\n  {"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"raw_content\": \"\"\n  }\n]"));
  EXPECT_EQ(serialize_tickets_json({}), "[]");
  // Written element by element, the text is still the pretty form of the whole list.
  EXPECT_EQ(text, kvr::util::json::pretty(kvr::util::json::to_json(list)));

  ASSERT_TRUE(store_tickets_text_in(dir.path(), text));
  EXPECT_EQ(load_legacy_tickets_in(dir.path()).value(), list);
}

TEST(LegacyTickets, PiecewiseSaveWritesTheSerialisedText) {
  TempDir dir;
  const auto file = dir / "tickets.json";
  // Long enough for several pieces, with pieces ending inside multi-byte text.
  std::vector<Ticket> list;
  // The filler runs from 1 to 5401 bytes (`i % 7` times 900, plus 1), which shifts where the
  // multi-byte characters fall. It adds up to about 4 million bytes, clear of the 3 MiB checked
  // below.
  for (int i = 0; i < 1500; ++i) {
    Ticket t = sample(std::to_string(i));
    t.raw_content = std::string(static_cast<std::size_t>(i % 7) * 900 + 1, 'x') + "中文\n";
    list.push_back(std::move(t));
  }
  // Each save replaces the previous list in the same file. The full list goes last because the
  // size check and the load after the loop depend on it.
  for (const auto& l : {std::vector<Ticket>{}, std::vector<Ticket>{list[0]}, list}) {
    ASSERT_TRUE(save_tickets_in(dir.path(), l));
    EXPECT_EQ(read_text(file), serialize_tickets_json(l)) << l.size() << " tickets";
  }
  EXPECT_GT(read_text(file).size(), 3u << 20);
  EXPECT_EQ(load_legacy_tickets_in(dir.path()).value(), list);

  // A failing save leaves what was there and no temporary file.
  std::filesystem::remove(file);
  // A directory in the file's place makes the save fail, since a regular file cannot replace it.
  std::filesystem::create_directory(file);
  auto r = save_tickets_in(dir.path(), list);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("保存票据文件失败: ")) << r.error();
  EXPECT_TRUE(std::filesystem::is_directory(file));
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "temporary file left behind";
}

TEST(LegacyTickets, FileReadingRules) {
  TempDir dir;
  // One value per ticket field, in field order, for the array form of a ticket. The fourth value,
  // 35, is the amount and the nineteenth, 7, is the attachment size.
  std::vector<std::string> values = {R"("i")", R"("t")", R"("n")", "35", R"("d")", R"("a")", R"("b")", R"("p")",
                                     R"("e")", R"("s")", R"("f")", R"("g")", R"("c")", R"("u")", "false", "null",
                                     "true", "null", "7", "null", "null"};
  // Builds a list holding one ticket written as an array of `n` elements: fewer than 21 cuts the
  // tail off, more pads with `1`.
  auto array_of = [&](std::size_t n) {
    std::string s = "[[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + (i < values.size() ? values[i] : std::string("1"));
    return s + "]]";
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // An empty `error` marks text that must load; otherwise it is the start of the expected message.
  // Surrounding whitespace is accepted, a byte order mark is not.
  const std::vector<Case> cases = {
      {array_of(21), ""},
      {array_of(20), "解析票据数据失败: invalid length 20, expected struct Ticket with 21 elements"},
      {array_of(22), "解析票据数据失败: trailing characters"},
      {"", "解析票据数据失败: EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF[]", "解析票据数据失败: expected value at line 1 column 1"},
      {"  []\n", ""},
      {"[{}]", "解析票据数据失败: missing field `id`"},
      {"[] x", "解析票据数据失败: trailing characters"},
  };
  for (const auto& c : cases) {
    write_text(dir / "tickets.json", c.text);
    auto r = load_legacy_tickets_in(dir.path());
    if (c.error.empty()) {
      // The streamed operands are evaluated only when the check fails, so `r.error()` is not
      // touched on success.
      EXPECT_TRUE(r) << c.text << " -> " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << " -> " << r.error();
    }
  }
  write_text(dir / "tickets.json", array_of(21));
  auto t = load_legacy_tickets_in(dir.path()).value().at(0);
  EXPECT_EQ(t.amount, 35.0);
  EXPECT_EQ(t.attachment_name, std::nullopt);
  EXPECT_EQ(t.attachment_size, 7u);
}

TEST(LegacyTickets, CommandsRoundTripAndRefuseBadArguments) {
  TempDir dir;
  // Points the data directory into the temporary one, so the commands must run while this override
  // is in scope.
  test::EnvOverride xdg("XDG_DATA_HOME", dir.path().string());
  const auto file = dir / "com.brivok.kvr-desk" / "tickets.json";
  // An unknown argument is tolerated, and loading with no file present gives an empty list without
  // creating one.
  EXPECT_EQ(run("load_tickets", {{"ignored", 1}}).value(), nlohmann::ordered_json::array());
  EXPECT_FALSE(std::filesystem::exists(file));

  // Going through text turns the ordered object into a plain one whose keys are sorted, so
  // `amount` comes first in the input. The loaded ticket must start with `id` again, which shows
  // that the order comes from the writer.
  auto obj = nlohmann::json::parse(util::json::compact(util::json::to_json(sample("1"))));
  obj["extra"] = {{"x", 1}};
  obj.erase("raw_content");
  ASSERT_TRUE(run("save_tickets", {{"tickets", {obj, obj}}}));
  auto loaded = run("load_tickets", nlohmann::json::object()).value();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_FALSE(loaded[0].contains("extra"));
  EXPECT_TRUE(loaded[0]["raw_content"].is_null());
  EXPECT_EQ(loaded[0].begin().key(), "id");

  const std::string before = read_text(file);
  auto no_id = obj;
  no_id.erase("id");
  auto negative = obj;
  negative["attachment_size"] = -1;
  nlohmann::json arr = nlohmann::json::array();
  const auto full = util::json::to_json(sample("1"));
  // Collects the 21 field values in order; the extra `1` below makes 22, one too many for the
  // array form.
  for (const auto& [k, v] : full.items()) arr.push_back(nlohmann::json::parse(v.dump()));
  arr.push_back(1);
  const std::string pre = "invalid args `tickets` for command `save_tickets`: ";
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {{{"tickets", {no_id}}}, pre + "missing field `id`"},
      {{{"tickets", {negative}}}, pre + "invalid value: integer `-1`, expected u64"},
      {{{"tickets", nullptr}}, pre + "invalid type: null, expected a sequence"},
      {{{"tickets", {arr}}}, pre + "invalid length 22, expected fewer elements in array"},
  };
  for (const auto& [args, error] : cases) {
    auto r = run("save_tickets", args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error(), error);
  }
  // The four refused calls must leave the earlier two-ticket file byte for byte as it was.
  EXPECT_EQ(read_text(file), before);

  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto r = run("save_tickets", {{"tickets", nlohmann::json::array()}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("保存票据文件失败: ")) << r.error();
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

// Thread `t` stores `50 * (t + 1)` tickets that all carry `t` as id. A load may see another
// thread's list, but id and size must agree: an id of 2 requires 150 tickets. A mixture of two
// saves would break the parse or this relation.
TEST(LegacyTickets, ConcurrentSavesNeverInterleave) {
  TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it; the directory is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::vector<Ticket> list(static_cast<std::size_t>(50 * (t + 1)), sample(std::to_string(t)));
      const std::string text = serialize_tickets_json(list);
      for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(store_tickets_text_in(dir.path(), text));
        auto loaded = load_legacy_tickets_in(dir.path());
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->size(), 50 * (std::stoul(loaded->at(0).id) + 1));
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace kvr::lib
