/*
 * Checks reading JSON into records and writing records back as text, down to the exact wording of
 * errors and the exact output bytes. Text goes either straight into records with json::read, or
 * into a tree with json::parse or json::parse_nlohmann; json::from_json fills a record from an
 * nlohmann tree. Both ways report the same kinds of fault, but only the reading of text can give a
 * line and column. On the writing side, a direct writer is compared with one that goes through a
 * tree, and the string writer with a slow reference kept here.
 */
#include "util/json_reader.h"
#include "util/json_pretty.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace json = kvr::util::json;

namespace probe {

struct Inner {
  std::string name;
};
constexpr auto json_record(std::type_identity<Inner>) {
  return json::record<Inner>("Inner", json::field("name", &Inner::name));
}

// Its eleven fields differ in what a missing key means: the optionals read as empty and `level`
// keeps its default, while a missing `id` or `extra` is an error, even though `extra` accepts
// null.
struct Probe {
  std::string id;
  double amount = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::optional<std::uint64_t> size;
  std::uint16_t port = 0;
  std::int64_t count = 0;
  Inner inner;
  std::vector<Inner> list;
  nlohmann::json extra;
  std::int32_t level = 7;
};
constexpr auto json_record(std::type_identity<Probe>) {
  using namespace json;
  // The order of this list matters: it gives the positions of the array form, where `id` comes
  // first and `level` eleventh, and the order of keys in the written text.
  return record<Probe>("Probe", field("id", &Probe::id), field("amount", &Probe::amount), field("flag", &Probe::flag),
                       field("note", &Probe::note), field("size", &Probe::size), field("port", &Probe::port),
                       field("count", &Probe::count), field("inner", &Probe::inner), field("list", &Probe::list),
                       field("extra", &Probe::extra), field_or_default("level", &Probe::level));
}

// Every kind of value the direct pretty writer handles on its own.
enum class Mode { Off, On };
constexpr std::array<std::string_view, 2> json_enum(std::type_identity<Mode>) { return {"off", "on"}; }

struct Wide {
  std::map<std::string, std::vector<double>> series;
  std::map<std::string, Inner> empty_map;
  std::optional<Inner> maybe;
  Mode mode = Mode::On;
  // std::vector<bool> hands out proxy objects instead of bool references, so writer code that
  // suits other vectors may not fit it.
  std::vector<bool> bits;
  std::vector<Probe> probes;
  std::uint8_t small = 0;
  std::int8_t tiny = 0;
  float ratio = 0;
  std::vector<std::vector<std::string>> grid;
};
constexpr auto json_record(std::type_identity<Wide>) {
  using namespace json;
  return record<Wide>("Wide", field("series", &Wide::series), field("empty_map", &Wide::empty_map),
                      field("maybe", &Wide::maybe), field("mode", &Wide::mode), field("bits", &Wide::bits),
                      field("probes", &Wide::probes), field("small", &Wide::small), field("tiny", &Wide::tiny),
                      field("ratio", &Wide::ratio), field("grid", &Wide::grid));
}

}  // namespace probe

using probe::Probe;
using probe::Inner;
using probe::Wide;

namespace {

// A complete object whose members start with `head`.
std::string object_with(const std::string& head) {
  // `head` must bring its own trailing comma. Left out here are `id`, `note`, `size` and `level`;
  // of these only `id` is required, so a head that adds it completes the record.
  return "{" + head +
         R"("amount": 1, "flag": true, "port": 993, "count": -3, "inner": {"name": "n"}, "list": [], "extra": null})";
}

std::string error_of(std::string_view text) {
  auto r = json::read<std::vector<Probe>>(text);
  return r ? std::string("ok") : r.error().to_string();
}

}  // namespace

// Columns count bytes, not characters: in the row with `中😀é`, those three take 3 + 4 + 2 bytes on
// the way to column 76. A scalar of the wrong type is reported at its last byte, as `5` at column
// 8 in `[{"id":5}]`, while a list or object is reported before its bracket is consumed, at column
// 7 for `[{"id":[1]}]`.
TEST(JsonReader, FileMessagesWithPositions) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // One row below depends on the helper's length: object_with("") is 104 bytes long and follows
  // one bracket, so the missing `id` is told at the object's closing brace, column 105. Editing
  // the helper's text shifts that number.
  const std::string good = object_with(R"("id": "a", )");
  // Integers beyond 64 bits turn into floating point: 18446744073709551616 is 2^64, one above the
  // largest u64, and is described as `1.8446744073709552e19`. That decides the wording too: a
  // number still held as an integer but out of the field's range is an `invalid value`, as 65536
  // for u16, while a floating-point one is an `invalid type`.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[]\n\n ]", "trailing characters at line 3 column 2"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"\"x\"", "invalid type: string \"x\", expected a sequence at line 1 column 3"},
      {"[{}]", "missing field `id` at line 1 column 3"},
      {"[" + object_with("") + "]", "missing field `id` at line 1 column 105"},
      {R"([{"id":"a","id":"b"}])", "duplicate field `id` at line 1 column 15"},
      {R"([{"id":"a","id"  :"b"}])", "duplicate field `id` at line 1 column 17"},
      {R"([{"id":5}])", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"([{"id":null}])", "invalid type: null, expected a string at line 1 column 11"},
      {R"([{"id":[1]}])", "invalid type: sequence, expected a string at line 1 column 7"},
      {R"([{"id":{}}])", "invalid type: map, expected a string at line 1 column 7"},
      {"[\n  {\n    \"id\": 5\n  }\n]", "invalid type: integer `5`, expected a string at line 3 column 11"},
      {R"([{"id":"a","flag":1}])", "invalid type: integer `1`, expected a boolean at line 1 column 19"},
      {R"([{"id":"a","amount":"1"}])", "invalid type: string \"1\", expected f64 at line 1 column 23"},
      {R"([{"size":-1}])", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"([{"size":1.5}])", "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {R"([{"size":1e2}])", "invalid type: floating point `100.0`, expected u64 at line 1 column 12"},
      {R"([{"size":18446744073709551616}])",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 29"},
      {R"([{"size":1e16}])", "invalid type: floating point `1e16`, expected u64 at line 1 column 13"},
      {R"([{"size":1e15}])", "invalid type: floating point `1000000000000000.0`, expected u64 at line 1 column 13"},
      {R"([{"size":1e-7}])", "invalid type: floating point `1e-7`, expected u64 at line 1 column 13"},
      {R"([{"size":-0.00001}])", "invalid type: floating point `-0.00001`, expected u64 at line 1 column 17"},
      {R"([{"size":-0}])", "invalid type: floating point `-0.0`, expected u64 at line 1 column 11"},
      {R"([{"port":65536}])", "invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {R"([{"port":"993"}])", "invalid type: string \"993\", expected u16 at line 1 column 14"},
      {R"([{"count":9223372036854775808}])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29"},
      {R"([{"level":2147483648}])", "invalid value: integer `2147483648`, expected i32 at line 1 column 20"},
      {R"([{"inner":{}}])", "missing field `name` at line 1 column 12"},
      {R"([{"list":{}}])", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"([{"flag":"a\"\n"}])", R"(invalid type: string "a\"\n", expected a boolean at line 1 column 16)"},
      // Described as Rust's Debug writes a str: grapheme extenders and the
      // characters of Cc, Cf, Co, Cn, Zl, Zp and Zs (but the space) escaped.
      {R"([{"flag":"a\u00ad\u200b\u0301\u2028\ufeff\u00a0\u3000\ue000\u0085 中😀é"}])",
       R"(invalid type: string "a\u{ad}\u{200b}\u{301}\u{2028}\u{feff}\u{a0}\u{3000}\u{e000}\u{85} 中😀é", )"
       "expected a boolean at line 1 column 76"},
      {"[5]", "invalid type: integer `5`, expected struct Probe at line 1 column 2"},
      {"[null]", "invalid type: null, expected struct Probe at line 1 column 5"},
      // A bad value is reported before the missing keys.
      {R"([{"port":-1}])", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
      // Syntax faults.
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[{", "EOF while parsing an object at line 1 column 2"},
      {R"([{"id" 1}])", "expected `:` at line 1 column 8"},
      {R"([{"id":"a",}])", "trailing comma at line 1 column 12"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[{1:2}]", "key must be a string at line 1 column 3"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1e999]", "number out of range at line 1 column 6"},
      {R"([{"amount":1e400}])", "number out of range at line 1 column 16"},
      // A leading surrogate without "\u" after it: told past the byte read
      // after it (and past the one after a backslash).
      {R"([{"id":"\ud800"}])", "unexpected end of hex escape at line 1 column 15"},
      {R"([{"id":"\ud800x"}])", "unexpected end of hex escape at line 1 column 15"},
      {R"([{"id":"\ud800\n"}])", "unexpected end of hex escape at line 1 column 16"},
      {R"([{"id":"\ud800\ud7ff"}])", "lone leading surrogate in hex escape at line 1 column 20"},
      {R"([{"id":"\udc00"}])", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"(["\ud800)", "EOF while parsing a string at line 1 column 8"},
      {R"(["\ud800\)", "EOF while parsing a string at line 1 column 9"},
      // Bytes that are not UTF-8 are told at the string's closing quote, after
      // any other fault of the string.
      {"[{\"id\":\"a\xff\"}]", "invalid unicode code point at line 1 column 11"},
      {"[{\"id\":\"\xff" "b\\n\"}]", "invalid unicode code point at line 1 column 13"},
      {"[{\"id\":\"\xff\\q\"}]", "invalid escape at line 1 column 11"},
      {"[{\"id\":\"\xff\\ud800\"}]", "unexpected end of hex escape at line 1 column 16"},
      {"[\"\xff\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"\xff", "EOF while parsing a string at line 1 column 3"},
      {"[{\"\xff\":1}]", "invalid unicode code point at line 1 column 5"},
      {R"([{"extra":[1e400]}])", "number out of range at line 1 column 16"},
      {"[\"a", "EOF while parsing a string at line 1 column 3"},
      // A syntax fault anywhere in the list comes before an element's fault.
      {R"([{"id":5}, tru])", "expected ident at line 1 column 15"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(error_of("[" + good + "," + good + "]"), "ok");
}

// A skipped key's value is not checked for range, surrogates or UTF-8 (serde
// skips it unread); the same text through parse() is refused.
TEST(JsonReader, SkippedValuesAreNotChecked) {
  // The third entry nests its faults, so skipping has to cover a whole subtree. Depth is the
  // exception: a skipped value is still held to the recursion limit, as the RecursionLimit test
  // shows.
  const std::string skipped[] = {
      R"("unknown": 1e400, )",
      R"("unknown": "\ud800", )",
      R"("unknown": {"deep": ["\udc00", -1e999]}, )",
      "\"unknown\": \"\xff\xfe\", ",
  };
  for (const auto& head : skipped) {
    const std::string text = "[" + object_with(head + R"("id": "a", )") + "]";
    EXPECT_EQ(error_of(text), "ok") << text;
    EXPECT_FALSE(json::parse(text).has_value()) << text;
  }
}

// The command-argument path reads -0 the way the file path does.
TEST(JsonReader, NegativeZeroOnTheArgumentPath) {
  struct Nums {
    std::int64_t count = 0;
    double amount = 0;
  };
  // An integer zero has no sign, so `-0` must become a floating-point number to keep it, which an
  // i64 field then refuses.
  auto args = json::parse_nlohmann(R"({"count": -0})");
  ASSERT_TRUE(args.has_value());
  auto r = json::from_json<Probe>(*args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid type: floating point `-0.0`, expected i64");
  auto f = json::parse_nlohmann(R"({"amount": -0})");
  ASSERT_TRUE(f.has_value());
  const auto v = json::from_nlohmann((*f)["amount"]);
  EXPECT_EQ(v.kind, json::Value::Kind::Float);
  EXPECT_TRUE(std::signbit(v.float_number));
  EXPECT_EQ(json::parse_nlohmann("[[[1e400]]]").error().to_string(), "number out of range at line 1 column 8");
}

TEST(JsonReader, ReadsObjectAndArrayForms) {
  // The second element is the array form, with eleven values in field order: the `null` in fifth
  // place is `size`, and `["m"]` is the inner record, in array form too.
  const std::string text = "[" + object_with(R"("id": "a", "unknown": {"deep": [1, {"x": null}]}, "size": 0, )") +
                           R"(, ["b", 35, false, "note", null, 80, 5, ["m"], [{"name": "x"}], {"k": [1]}, 9]])";
  auto r = json::read<std::vector<Probe>>(" \n" + text + "\r\n\t");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  const Probe& a = (*r)[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.amount, 1.0);
  EXPECT_EQ(a.size, 0u);
  EXPECT_FALSE(a.note);
  EXPECT_EQ(a.port, 993);
  EXPECT_EQ(a.count, -3);
  EXPECT_EQ(a.inner.name, "n");
  EXPECT_TRUE(a.extra.is_null());
  EXPECT_EQ(a.level, 7);  // defaulted when missing
  const Probe& b = (*r)[1];
  EXPECT_EQ(b.id, "b");
  EXPECT_EQ(b.amount, 35.0);
  EXPECT_EQ(b.note, "note");
  EXPECT_FALSE(b.size);
  ASSERT_EQ(b.list.size(), 1u);
  EXPECT_EQ(b.list[0].name, "x");
  EXPECT_EQ(b.extra, nlohmann::json::parse(R"({"k": [1]})"));
  EXPECT_EQ(b.level, 9);
}

TEST(JsonReader, ArrayFormLengths) {
  // Left without its closing bracket, so that each use can end the array or add elements. It holds
  // ten values, up to `extra`; an eleventh would be `level`.
  const std::string ten = R"(["b", 35, false, null, null, 80, 5, ["m"], [], null)";
  // The defaulted last field may be left out; a missing required position fails.
  EXPECT_EQ(error_of("[" + ten + "]]"), "ok");
  EXPECT_EQ(error_of(R"([["b", 35]])"), "invalid length 2, expected struct Probe with 11 elements at line 1 column 10");
  EXPECT_EQ(error_of("[" + ten + ", 1, \n 2]]"), "trailing characters at line 2 column 2");

  // A parsed array knows its size, so the error here can name all twelve elements, while the text
  // reader above stops at the first one too many.
  auto arr = nlohmann::json::parse(ten + ", 1, 2]");
  auto more = json::from_json<Probe>(arr);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().to_string(), "invalid length 12, expected fewer elements in array");
  auto fewer = json::from_json<Probe>(nlohmann::json::parse(R"(["b"])"));
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error().to_string(), "invalid length 1, expected struct Probe with 11 elements");
}

TEST(JsonReader, FromParsedValueHasNoPositionsAndSortedKeys) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // nlohmann::json keeps object keys in a std::map by default, so the order in the text is lost.
  // In the second row a reader of the text itself would meet `id` and its wrong type first.
  const Case cases[] = {
      {R"({})", "missing field `id`"},
      // Sorted order: "amount" is met before "id".
      {R"({"id": 5, "amount": "x"})", "invalid type: string \"x\", expected f64"},
      {R"({"size": -1})", "invalid value: integer `-1`, expected u64"},
      {R"("text")", "invalid type: string \"text\", expected struct Probe"},
      {R"(true)", "invalid type: boolean `true`, expected struct Probe"},
      {R"({"id": "a", "amount": 1, "flag": true, "port": 1, "count": 1, "inner": {"name": ""}, "list": []})",
       "missing field `extra`"},
  };
  for (const Case& c : cases) {
    auto r = json::from_json<Probe>(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_FALSE(r.error().position);
    EXPECT_EQ(r.error().to_string(), c.expected) << c.json;
  }
}

TEST(JsonReader, RecursionLimit) {
  // The limit counts nested opening brackets: 128 pass, and the 129th is refused at its own
  // column, before any closing bracket is looked at.
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::parse(ok));
  auto deep = json::parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 129");
  // Inside a skipped key of a record list.
  auto skipped = json::read<std::vector<Probe>>(R"([{"skip":)" + std::string(200, '[') + std::string(200, ']') + "}]");
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message, "recursion limit exceeded");
}

TEST(JsonReader, ParseKeepsDuplicatesAndUnescapes) {
  auto v = json::parse(R"({"a": 1, "a": "x\u00e9\ud83d\ude00\n", "b": -2, "c": 1.5})");
  ASSERT_TRUE(v) << v.error().to_string();
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].key, "a");
  EXPECT_EQ(v->members[1].value.string, "x\xC3\xA9\xF0\x9F\x98\x80\n");
  // find() gives the first of the duplicates, 1, whereas the nlohmann tree below ends up with the
  // last, so the two views of the same text differ.
  EXPECT_EQ(v->find("a")->unsigned_number, 1u);
  EXPECT_EQ(v->find("b")->signed_number, -2);
  EXPECT_EQ(json::to_nlohmann(*v)["a"], "x\xC3\xA9\xF0\x9F\x98\x80\n");  // the last duplicate wins
  EXPECT_FALSE(json::parse(R"("\ud800")"));
  EXPECT_FALSE(json::parse("\"a\x01\""));
}

TEST(JsonWriter, F64LikeSerde) {
  struct Case {
    double x;
    const char* text;
  };
  // The plain form covers magnitudes from 1e-5 up to just below 1e16, and the exponent form takes
  // over outside that span. Whole numbers in the plain form keep a `.0`, so 35 reads back as
  // floating point. JSON has no infinity or NaN, so both become null.
  const Case cases[] = {
      {35, "35.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {-12.5, "-12.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.2345e20, "1.2345e20"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::write_f64(c.x), c.text) << c.x;
}

TEST(JsonWriter, PrettyFormAndRoundTrip) {
  EXPECT_EQ(json::pretty(json::to_json(std::vector<Probe>{})), "[]");
  Probe p;
  p.id = "a\"\\\n\x01\xE4\xB8\xAD";
  p.amount = 35;
  p.size = 0;
  p.list = {{"x"}};
  p.extra = nlohmann::json::object();
  const std::string text = json::pretty(json::to_json(std::vector<Probe>{p}));
  // Keys come in field order, not sorted, and an empty object stays on one line. `note` is empty
  // but still written, as null, so the text carries every field.
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"id\": \"a\\\"\\\\\\n\\u0001\xE4\xB8\xAD\",\n"
            "    \"amount\": 35.0,\n"
            "    \"flag\": false,\n"
            "    \"note\": null,\n"
            "    \"size\": 0,\n"
            "    \"port\": 0,\n"
            "    \"count\": 0,\n"
            "    \"inner\": {\n"
            "      \"name\": \"\"\n"
            "    },\n"
            "    \"list\": [\n"
            "      {\n"
            "        \"name\": \"x\"\n"
            "      }\n"
            "    ],\n"
            "    \"extra\": {},\n"
            "    \"level\": 7\n"
            "  }\n"
            "]");
  auto back = json::read<std::vector<Probe>>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ((*back)[0].id, p.id);
  EXPECT_EQ(json::compact(nlohmann::json::parse(R"({"b":[1,2.0],"a":"\u00ff"})")), "{\"a\":\"\xC3\xBF\",\"b\":[1,2.0]}");
  std::string bad;
  json::write_string(bad, "a\xFFz");
  EXPECT_EQ(bad, "\"a\xEF\xBF\xBDz\"");
}

std::string fmt_u00(unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("\\u00") + kHex[b >> 4] + kHex[b & 0xF];
}

// The byte-at-a-time form of the string writer: the reference for the
// faster one, which must give the same bytes for every input.
std::string reference_string(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const std::size_t from = i;
      // On success the bytes from `from` up to the moved `i` are copied unchanged; on failure
      // U+FFFD stands in for them. decode() must move `i` in both cases, because nothing else on
      // this path does and the loop would not end.
      if (kvr::util::utf8::decode(s, i)) out.append(s.substr(from, i - from));
      else kvr::util::utf8::append(out, kvr::util::utf8::kReplacement);
      continue;
    }
    ++i;
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b < 0x20) {
      // Indexed by the byte minus 8, so form feed, 12, takes entry 4, `f`. The `v` only fills the
      // place of byte 11, which has no short escape in JSON and which the condition below sends to
      // the longer form.
      static constexpr std::string_view kShort = "btnvfr";
      if (b >= 8 && b <= 13 && b != 11) {
        out += '\\';
        out += kShort[b - 8];
      } else {
        out += fmt_u00(b);
      }
    } else {
      out += static_cast<char>(b);
    }
  }
  return out + "\"";
}

TEST(JsonWriter, StringWriterKeepsTheByteAtATimeResult) {
  // The bytes sit at the edges of valid UTF-8: the last valid sequence next to an invalid one,
  // sequences cut short by the end or by a plain character, and stray continuation bytes. Results
  // are judged against the reference, so a new case needs no written-out answer.
  const std::vector<std::string> cases = {
      "", "plain", "\"\\/\b\f\n\r\t\x01\x1f\x7f", "北京南-上海虹桥", "\xC2\xA9\xDF\xBF",
      "\xE0\xA0\x80\xE0\x80\x80",            // smallest three-byte form, then an overlong one
      "\xED\x9F\xBF\xED\xA0\x80",            // last before the surrogates, then a surrogate
      "\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\xF4\x90\x80\x80",
      "\xC0\x80\xC1\xBF\xF5\x80", "\xE4\xB8", "\xE4", "a\xE4\xB8z", "\xC3", "\x80\xBF", "\xE4\xB8\xAD\xFF"};
  for (const auto& c : cases) {
    std::string out;
    json::write_string(out, c);
    EXPECT_EQ(out, reference_string(c)) << testing::PrintToString(c);
  }
  // Random bytes, weighted towards the leading and continuation bytes.
  std::mt19937 rng(11);
  // 0xA0, 0x9F, 0x90 and 0x8F are bounds on the second byte after 0xE0, 0xED, 0xF0 and 0xF4, so
  // short random strings often land on either side of them.
  const std::string alphabet = std::string("a\"\\\n\x01") + "\x80\xBF\xA0\x9F\x8F\x90\xC2\xDF\xE0\xE4\xED\xEF\xF0\xF4\xF5\xFF";
  for (int n = 0; n < 3000; ++n) {
    std::string c;
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) c += alphabet[rng() % alphabet.size()];
    std::string out;
    json::write_string(out, c);
    ASSERT_EQ(out, reference_string(c)) << testing::PrintToString(c);
  }
}

TEST(JsonWriter, DirectPrettyFormEqualsTheTreeForm) {
  Probe p;
  p.id = "a\"\xFF中";
  p.amount = -0.0;
  p.note = "";
  p.size = std::numeric_limits<std::uint64_t>::max();
  p.count = std::numeric_limits<std::int64_t>::min();
  p.list = {{"x"}, {"\x01"}};
  p.extra = nlohmann::json::parse(R"({"z":[1,{"y":null}],"a":1.5e300})");
  Probe q;
  q.amount = std::numeric_limits<double>::quiet_NaN();
  Wide w;
  w.series = {{"b", {1.0, std::numeric_limits<double>::infinity(), 1e-7}}, {"a", {}}};
  w.maybe = Inner{"in"};
  w.bits = {true, false};
  w.probes = {p, q};
  w.small = 200;
  w.tiny = -5;
  // 0.1f widened to double is 0.10000000149011612, not 0.1, so the two writers must agree on how
  // they treat a float.
  w.ratio = 0.1f;
  w.grid = {{}, {"x", "y"}};
  for (int depth : {0, 1, 3, 40}) {
    // The default Wide adds the bare side of the members: empty maps and lists, and an optional
    // without a value.
    for (const Wide& v : {w, Wide{}}) {
      std::string tree = "<", direct = "<";
      json::append_pretty(tree, json::to_json(v), depth);
      json::append_pretty_value(direct, v, depth);
      EXPECT_EQ(direct, tree) << "depth " << depth;
    }
  }
  std::string direct;
  json::append_pretty_value(direct, std::vector<Probe>{p, q}, 0);
  EXPECT_EQ(direct, json::pretty(json::to_json(std::vector<Probe>{p, q})));
}

// Differential check against nlohmann's parser on byte-level mutations of a
// document: both accept or reject the same ASCII texts, and accepted texts
// give the same value.
TEST(JsonReader, AgreesWithNlohmannOnMutatedTexts) {
  const std::string base =
      R"({"a": [1, -2, 3.5e2, true, false, null, "x\"\\\/\b\f\n\r\t\u00e9"], "b": {"c": {}, "d": []}, "e": -0.0})";
  const std::string alphabet = "{}[]\",:0123456789-+.eEtrufalsn \\/u\n";
  std::uint32_t seed = 12345;
  const auto next = [&] {
    // A small linear generator that wraps at 32 bits. Its low bits repeat with short periods, so
    // bits 16 to 30 are returned, values 0 to 32767, and the fixed seed repeats the same edits on
    // each run.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      // At most three characters are removed from a base far longer than that, so the size is
      // never zero here.
      const std::size_t at = next() % text.size();
      switch (next() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
        // The drawn character may equal the old one, so some texts stay valid and reach the value
        // comparison below.
        default: text[at] = alphabet[next() % alphabet.size()];
      }
    }
    const auto ours = json::parse(text);
    const bool theirs = nlohmann::json::accept(text);
    ASSERT_EQ(ours.has_value(), theirs) << text << (ours ? "" : " -> " + ours.error().to_string());
    if (ours) {
      EXPECT_EQ(json::to_nlohmann(*ours), nlohmann::json::parse(text)) << text;
    }
  }
}
