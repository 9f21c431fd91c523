// The statistics' flat key table: keys that differ only late, or only in
// length, stay apart, and every key keeps its value while the table grows
// from its smallest size.
#include "ai/plan/dw_key_table.h"

#include <gtest/gtest.h>

#include <string>

namespace kvr::ai::plan {
namespace {

TEST(KeyTable, KeysKeepTheirValuesThroughGrowth) {
  KeyTable<std::int64_t> table(1);
  auto key = [](int i) { return "3" + std::string(30, 'a') + std::to_string(i); };
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 20000; ++i) table.at(key(i)) += i;
  ASSERT_EQ(table.size(), 20000u);
  for (int i = 0; i < 20000; i += 7) EXPECT_EQ(table.at(key(i)), 2 * i) << i;
  EXPECT_EQ(table.at(""), 0);
  EXPECT_EQ(table.at(std::string_view("\0", 1)), 0);
  EXPECT_EQ(table.size(), 20002u);
  std::size_t seen = 0;
  table.for_each([&](std::string_view k, std::int64_t v) {
    if (seen < 20000) {
      EXPECT_EQ(k, key(static_cast<int>(seen)));
      EXPECT_EQ(v, 2 * static_cast<std::int64_t>(seen));
    }
    ++seen;
  });
  EXPECT_EQ(seen, 20002u);
}

}  // namespace
}  // namespace kvr::ai::plan
