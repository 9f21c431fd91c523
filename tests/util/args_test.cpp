/*
 * Checks how typed values are pulled out of a command's JSON arguments, and the exact error text
 * when that fails. One Args object, built from a command name and a parsed JSON value, is asked
 * for the same keys repeatedly and as different types, so a read must leave the arguments
 * unchanged. The probe record supplies its field table through json_record, which lets an object
 * argument be read straight into a struct.
 */
#include "lib/args.h"

#include <gtest/gtest.h>

namespace json = kvr::util::json;
using kvr::lib::Args;

namespace args_probe {
struct Server {
  std::string id;
  std::uint16_t port = 0;
};
// The std::type_identity parameter carries only the type, so this overload can be found by
// argument-dependent lookup in the namespace of Server; it has to stay beside the struct.
constexpr auto json_record(std::type_identity<Server>) {
  return json::record<Server>("Server", json::field("id", &Server::id), json::field("port", &Server::port));
}
}  // namespace args_probe

TEST(Args, ReadsTypedValues) {
  const auto j = nlohmann::json::parse(R"({"ticketRecordId": "t1", "limit": 20, "flag": true, "ratio": 2,
      "ids": [1, -2], "names": ["a"], "server": {"id": "s", "port": 993}, "blob": {"k": [1]}, "none": null})");
  Args a("get_ticket_detail", j);
  EXPECT_EQ(*a.required<std::string>("ticketRecordId"), "t1");
  EXPECT_EQ(*a.required<std::int32_t>("limit"), 20);
  EXPECT_EQ(*a.required<std::uint64_t>("limit"), 20u);
  EXPECT_EQ(*a.required<bool>("flag"), true);
  EXPECT_EQ(*a.required<double>("ratio"), 2.0);
  EXPECT_EQ(*a.required<std::vector<std::int64_t>>("ids"), (std::vector<std::int64_t>{1, -2}));
  EXPECT_EQ(*a.required<std::vector<std::string>>("names"), std::vector<std::string>{"a"});
  EXPECT_EQ(a.required<args_probe::Server>("server")->port, 993);
  EXPECT_EQ(*a.required<nlohmann::json>("blob"), j["blob"]);
  // Two layers are in play: the outer result says whether the read worked, the inner optional
  // whether there was a value. Absent and null keys both succeed with an empty inner optional.
  EXPECT_EQ(*a.optional<std::string>("absent"), std::nullopt);
  EXPECT_EQ(*a.optional<std::string>("none"), std::nullopt);
  EXPECT_TRUE(a.required<nlohmann::json>("none")->is_null()) << "a raw value takes null";
  EXPECT_EQ(*a.optional<std::int64_t>("limit"), 20);
}

TEST(Args, ErrorTexts) {
  const auto j = nlohmann::json::parse(R"({"ticketRecordId": 5, "none": null, "server": {"id": "s", "port": -1},
      "limit": 3000000000, "names": "a"})");
  Args a("get_ticket_detail", j);
  struct Case {
    std::string got;
    std::string want;
  };
  const std::string prefix = "invalid args `";
  // error() is read without a check, so each row needs a call that fails. The limit 3000000000
  // lies above the i32 maximum of 2147483647, and the port -1 is below the u16 range.
  const Case cases[] = {
      {a.required<std::string>("missingKey").error(),
       "invalid args `missingKey` for command `get_ticket_detail`: command get_ticket_detail missing required key "
       "missingKey"},
      // null is a value of the wrong type, not a missing key.
      {a.required<std::string>("none").error(),
       "invalid args `none` for command `get_ticket_detail`: invalid type: null, expected a string"},
      {a.required<std::string>("ticketRecordId").error(),
       "invalid args `ticketRecordId` for command `get_ticket_detail`: invalid type: integer `5`, expected a string"},
      {a.optional<std::string>("ticketRecordId").error(),
       "invalid args `ticketRecordId` for command `get_ticket_detail`: invalid type: integer `5`, expected a string"},
      {a.required<args_probe::Server>("server").error(),
       "invalid args `server` for command `get_ticket_detail`: invalid value: integer `-1`, expected u16"},
      {a.required<std::int32_t>("limit").error(),
       "invalid args `limit` for command `get_ticket_detail`: invalid value: integer `3000000000`, expected i32"},
      {a.required<std::vector<std::string>>("names").error(),
       "invalid args `names` for command `get_ticket_detail`: invalid type: string \"a\", expected a sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  // A non-object argument value has no keys.
  const nlohmann::json not_object = nlohmann::json::array({1});
  Args b("load_tickets", not_object);
  EXPECT_EQ(b.required<std::string>("x").error(),
            "invalid args `x` for command `load_tickets`: command load_tickets missing required key x");
  EXPECT_EQ(*b.optional<std::string>("x"), std::nullopt);
}
