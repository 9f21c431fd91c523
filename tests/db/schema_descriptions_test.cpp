/*
 * Checks the description texts for tables and columns, and the cache that holds a rendered schema
 * description. Fixed cases pin single lookups, including names that must find nothing, and a walk
 * over a freshly migrated database then compares the column lookup with the real schema in both
 * directions. The cache test stores a text on one thread and reads it from another, clearing the
 * cache before and after.
 */
#include "db/migrations.h"
#include "db/schema_generator.h"
#include "db/schema_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

namespace kvr::db {
namespace {

// One lookup and its answer; std::nullopt means that the pair must have no description at all.
struct ColumnCase {
  const char* table;
  const char* column;
  std::optional<std::string> expected;
};

// The same column name can carry different texts: amount and stay_id each appear under two tables
// with different wording. Matching is literal, so "AMOUNT" and "amount " with a trailing space
// find nothing.
TEST(SchemaDescriptions, ColumnLookupIsPerTableAndExact) {
  const ColumnCase cases[] = {
      {"dwd_ticket_fact", "amount", "金额（元），已统一为数值型"},
      {"dwd_transport_leg", "amount", "金额（元）"},
      {"dwd_accommodation_stay", "stay_id", "住宿单元 ID（与 hotel_stays.stay_id 对应）"},
      {"dws_night_grain", "stay_id", "住宿单元 ID"},
      {"dwd_trip_activity", "start_country", "出发国家，默认'中国'"},
      {"dws_etl_watermark", "checkpoint_json", "检查点 JSON"},
      {"hotel_invoices", "invoice_number", std::nullopt},
      {"dim_ticket_type_group", "line_type", std::nullopt},
      {"dwd_ticket_fact", "AMOUNT", std::nullopt},
      {"dwd_ticket_fact", "amount ", std::nullopt},
      // Category lists name the values the warehouse load stores.
      {"dwd_ticket_fact", "line_type",
       "行类型：hotel_invoice / flight / train / ride_hailing_invoice / dining_invoice / toll_invoice"},
      {"dwd_transport_leg", "leg_type", "交通段类型：flight / train / ride_trip"},
      {"dwd_trip_activity", "activity_type", "活动类型：flight / train / ride_hailing / hotel_stay / dining"},
      {"dws_day_amount_by_type", "ticket_type_group",
       "票据大类（联合主键）：酒店发票 / 机票 / 火车 / 网约车 / 路桥 / 餐饮 / 其他"},
      {"dws_day_transport", "transport_mode", "交通方式（联合主键）：flight / train / ride_hailing"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_column_descriptions(c.table, c.column), c.expected) << c.table << "." << c.column;
}

// Table and column descriptions are separate sets. dwd_trip_activity has column texts in the test
// above but no table text here, while dim_ticket_type_group is the reverse for its line_type
// column.
TEST(SchemaDescriptions, TableLookup) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"archive_tickets", "归档票据明细 (核心表)"},
      {"email_accounts", "邮箱账户配置"},
      {"dim_ticket_type_group", "票据行类型→展示大类映射"},
      {"dws_etl_watermark", "DWS ETL 水位线"},
      {"dwd_trip_activity", std::nullopt},
      {"servers", std::nullopt},
      {"conversations", std::nullopt},
      {"DWD_TICKET_FACT", std::nullopt},
  };
  for (const auto& [table, expected] : cases) EXPECT_EQ(build_table_descriptions(table), expected) << table;
}

// Every column of every described warehouse table has an entry, and nothing else
// does, on the live migrated schema.
TEST(SchemaDescriptions, CoverEveryWarehouseColumnOfTheLiveSchema) {
  test::TempDir dir;
  auto db = testing::open_migrated(dir.file("kvr.db"));
  ASSERT_TRUE(db) << db.error();
  auto g = (*db)->connection().lock();
  int described = 0;
  // The tables come from the live catalogue rather than a list kept here, so a table added by a
  // migration is covered without touching this loop.
  for (const auto& table : test::query_texts(*g, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    for (const auto& column :
         test::query_texts(*g, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
      // The prefix alone decides; dim_ tables do not count as warehouse tables here.
      const bool warehouse = table.starts_with("dwd_") || table.starts_with("dws_");
      auto d = build_column_descriptions(table, column);
      // Fails in both directions: a dwd_ or dws_ column without a text, and a text for a column of
      // some other table.
      EXPECT_EQ(d.has_value(), warehouse) << table << "." << column;
      if (d) {
        ++described;
        EXPECT_FALSE(d->empty());
      }
    }
  }
  // The exact total keeps the loop from passing on an empty or shortened catalogue. Adding or
  // removing a warehouse column means updating this number along with the descriptions.
  EXPECT_EQ(described, 111);
}

TEST(SchemaDescriptions, CacheBelongsToItsThread) {
  // Tests run on the same thread may have left a text behind, so the cache is emptied first.
  clear_schema_description_cache();
  store_schema_description_cache("rendered here");
  // Starts as a value the cache would not return, so the empty string below proves that the other
  // thread really ran and read its own cache. The join comes before the comparison, which makes
  // reading the variable here free of a race.
  std::string seen_elsewhere = "unset";
  std::thread([&] { seen_elsewhere = schema_description_cache(); }).join();
  EXPECT_EQ(seen_elsewhere, "");
  EXPECT_EQ(schema_description_cache(), "rendered here");
  clear_schema_description_cache();
  EXPECT_TRUE(schema_description_cache().empty());
}

}  // namespace
}  // namespace kvr::db
