// Old-layout databases (versions 4, 6, 12, 18) brought to the current version with
// their data.
#include "db/migrations.h"
#include "db/schema_test_support.h"
#include "fixtures/db/old_layouts.h"

#include <gtest/gtest.h>

#include <set>

namespace kvr::db {
namespace {

using test::catalogue_dump;
using test::query_texts;
using test::TempDir;
namespace old_layouts = kvr::testing::old_layouts;

// Members are destroyed in reverse order, so the manager's reference is dropped before the
// temporary directory is removed. Swapping the two fields would delete the directory under an open
// database.
struct Opened {
  TempDir dir;
  std::shared_ptr<DatabaseManager> manager;
};

// Writes a database file in the layout of `version`, then opens it without migrating, so each test
// decides when the run happens. The checks are EXPECT because gtest's ASSERT macros need a
// function returning void.
std::unique_ptr<Opened> open_old(int version, old_layouts::Options opt = {}) {
  auto o = std::make_unique<Opened>();
  auto path = o->dir.file("kvr.db");
  auto built = old_layouts::build(path, version, opt);
  EXPECT_TRUE(built) << built.error();
  auto m = DatabaseManager::create(path);
  EXPECT_TRUE(m) << m.error();
  o->manager = *m;
  return o;
}

// Reads one value as text. A query without a value gives "<null>", so a missing row shows up as a
// readable mismatch; a failing query also reports its SQL.
std::string one(util::sqlite::Connection& c, const std::string& sql) {
  auto r = c.query_text(sql);
  EXPECT_TRUE(r) << r.error() << "\n" << sql;
  return r && *r ? **r : "<null>";
}

// The catalogue shape that must not depend on how a database was built:
// object names, and each table's column names as a set (added columns sit at
// the end of older tables).
std::set<std::string> shape(util::sqlite::Connection& c) {
  std::set<std::string> out;
  // Names starting with sqlite_ belong to SQLite itself, such as the automatic indexes behind
  // UNIQUE and PRIMARY KEY constraints, and are not compared.
  for (auto& s : query_texts(c, "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"))
    out.insert(s);
  for (auto& t : query_texts(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"))
    for (auto& col : query_texts(c, "SELECT name FROM pragma_table_xinfo('" + t + "')")) out.insert(t + "." + col);
  return out;
}

// Builds the reference from an empty file in a directory of its own. The guard is declared last
// and so released first, before the manager and the directory go.
std::set<std::string> new_database_shape() {
  TempDir dir;
  auto m = db::testing::open_migrated(dir.file("kvr.db"));
  EXPECT_TRUE(m) << m.error();
  auto g = (*m)->connection().lock();
  return shape(*g);
}

// The parameter is the version whose layout is built. The leading :: is needed because a plain
// testing would find kvr::db::testing here instead of gtest's namespace.
class OldLayout : public ::testing::TestWithParam<int> {};

TEST_P(OldLayout, EndsAtCurrentVersionWithTheCurrentShapeAndItsRows) {
  const int version = GetParam();
  auto o = open_old(version);
  ASSERT_TRUE(o->manager);
  auto r = run_migrations(*o->manager);
  ASSERT_TRUE(r) << r.error();
  auto g = o->manager->connection().lock();
  auto& c = *g;

  // One record per known version, whatever the starting point: the run adds the later ones beside
  // those the old layout brought along.
  EXPECT_EQ(*c.query_int64("SELECT COUNT(*) FROM data_migrations"),
            static_cast<std::int64_t>(migration_versions().size()));
  EXPECT_EQ(query_texts(c, "SELECT description FROM data_migrations WHERE version IN (8, 13, 35, 36) ORDER BY version"),
            (std::vector<std::string>{"Add unique constraints for deduplication",
                                      "Add ticket_original_data table and migrate existing data",
                                      "Fix stale ride_hailing trip links after re-archive",
                                      "Remove legacy ai_config runtime keys (Cloud-only now)"}));
  // The reference lives in another file with its own connection, so holding this guard while it is
  // built cannot block.
  EXPECT_EQ(shape(c), new_database_shape());

  // The archive chain, soft deletes included.
  EXPECT_EQ(one(c, "SELECT COUNT(*) || '/' || COUNT(deleted_at) FROM archive_records"), "2/1");
  // COUNT(deleted_at) skips NULLs, so "3/1" means three mails of which one is soft-deleted.
  EXPECT_EQ(one(c, "SELECT COUNT(*) || '/' || COUNT(deleted_at) FROM archive_emails"), "3/1");
  EXPECT_EQ(one(c, "SELECT deleted_at FROM archive_tickets WHERE ticket_record_id = 'tk-x1'"), "2024-06-01 00:00:00");
  EXPECT_EQ(one(c, "SELECT source FROM archive_emails WHERE email_record_id = 'em-1'"), "email");
  // Both conditions fold into one value: 1 only if the edit flag was filled and the embedding flag
  // is exactly 0. A NULL embedding flag would not give 1.
  EXPECT_EQ(one(c, "SELECT is_manually_edited IS NOT NULL AND embedding_synced = 0 FROM archive_tickets "
                   "WHERE ticket_record_id = 'tk-f1'"),
            "1");

  // Hotel invoices: keys back-filled for every shape; the deleted duplicate kept.
  EXPECT_EQ(query_texts(c, "SELECT invoice_id || '=' || invoice_code_number FROM hotel_invoices "
                           "WHERE invoice_id IN ('hi-1', 'hi-2', 'hi-3', 'hi-4', 'hi-x') ORDER BY invoice_id"),
            (std::vector<std::string>{"hi-1=A_B", "hi-2=A_", "hi-3=_B", "hi-4=_", "hi-x=A_B"}));
  // The amount is compared as text, so the thousands separator and both decimals must survive.
  EXPECT_EQ(one(c, "SELECT total_amount FROM hotel_invoices WHERE invoice_id = 'hi-1'"), "1,280.00");
  // The key is code, underscore, number, so an invoice with neither gets "_". hi-4 and the two
  // extra ones make three live rows sharing it.
  if (version < 8) {  // the two extra invoices without any key passed version 8
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM hotel_invoices WHERE invoice_code_number = '_' AND deleted_at IS NULL"), "3");
  }
  // Whatever the layout, one more invoice without code and number can be saved.
  ASSERT_TRUE(c.exec("INSERT INTO hotel_invoices (invoice_id, ticket_record_id) VALUES ('hi-new', 'tk-f2');"
                     "INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id) VALUES ('ri-new', 'tk-h1');"
                     "INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id) VALUES ('ri-new2', 'tk-h2');"));
  // The INSERT above does not name the key column, so the database itself must have filled it.
  EXPECT_EQ(one(c, "SELECT invoice_code_number FROM ride_hailing_invoices WHERE invoice_id = 'ri-new'"), "_");
  // hi-dup yields A_B, the key hi-1 already holds. The ticket is not what clashes, since the
  // insert of hi-a below uses the same tk-f1 and succeeds.
  auto dup = c.exec("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number) "
                    "VALUES ('hi-dup', 'tk-f1', 'A', 'B')");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("UNIQUE"), std::string::npos) << dup.error();
  // hi-2 has code A and no number: another such invoice is its own row.
  EXPECT_TRUE(
      c.exec("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_code) VALUES ('hi-a', 'tk-f1', 'A')"));

  // Folios: rows and soft delete kept; two live folios may share a digest now.
  EXPECT_EQ(one(c, "SELECT deleted_at FROM hotel_folios WHERE folio_id = 'fo-2'"), "2024-06-01 00:00:00");
  // Makes all folios live with one digest in a single statement, which a unique index would refuse
  // at the second row. It clears deleted_at, so the check of fo-2 has to come first.
  EXPECT_TRUE(c.exec("UPDATE hotel_folios SET content_hash = 'same', deleted_at = NULL"));
  EXPECT_EQ(one(c, "SELECT nights FROM hotel_stays WHERE stay_id = 'st-1'"), "2");

  // Version 6 introduced these tables, so layout 4 has no old rows to look for.
  if (version >= 6) {
    EXPECT_EQ(one(c, "SELECT deleted_at FROM ride_hailing_itineraries WHERE itinerary_id = 'it-2'"),
              "2024-06-01 00:00:00");
    EXPECT_EQ(one(c, "SELECT invoice_code_number FROM ride_hailing_invoices WHERE invoice_id = 'ri-1'"), "1_11");
  }
  if (version >= 12) {
    // Version 13 ran (at 12) or had run (at 18): earliest non-empty snapshots.
    EXPECT_EQ(query_texts(c, "SELECT ticket_record_id || '=' || original_data FROM ticket_original_data "
                             "ORDER BY ticket_record_id"),
              (std::vector<std::string>{"tk-h1={\"v\":\"h1\"}", "tk-h2={\"v\":\"h2-early\"}"}));
    // Filling the snapshot table leaves the edit history it reads from in place.
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM ticket_edit_history"), "6");
    EXPECT_EQ(one(c, "SELECT currency IS NULL AND total_amount = '1,230.00' FROM flight_tickets"), "1");
    // Version 35: trip-a relinked to the matching invoice, trip-b emptied.
    EXPECT_EQ(query_texts(c, "SELECT trip_id || '>' || invoice_id FROM trip_invoice_links ORDER BY trip_id"),
              std::vector<std::string>{"trip-a>ri-1"});
    EXPECT_EQ(one(c, "SELECT related_invoice_ids FROM ride_hailing_trips WHERE trip_id = 'trip-a'"), "ri-1");
    // Only the presence of a deletion time is checked, not a fixed date as for the rows that were
    // already deleted in the old layout.
    EXPECT_EQ(one(c, "SELECT deleted_at IS NOT NULL FROM ride_hailing_trips WHERE trip_id = 'trip-b'"), "1");
    EXPECT_EQ(one(c, "SELECT related_invoice_ids FROM ride_hailing_trips WHERE trip_id = 'trip-b'"), "x");
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM trip_itinerary_links"), "1");
  }
  if (version >= 18) {
    // trip-c was deleted before the run and must keep its original time.
    EXPECT_EQ(one(c, "SELECT deleted_at FROM ride_hailing_trips WHERE trip_id = 'trip-c'"), "2024-06-01 00:00:00");
    // tk-h2 stays in both cl-a and cl-b: belonging to two clusters is no duplicate, only a
    // repeated pair would be.
    EXPECT_EQ(query_texts(c, "SELECT ticket_record_id || '@' || cluster_id FROM cluster_tickets "
                             "ORDER BY ticket_record_id, cluster_id"),
              (std::vector<std::string>{"tk-h1@cl-b", "tk-h2@cl-a", "tk-h2@cl-b"}));
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM trip_clusters"), "3");
    EXPECT_EQ(query_texts(c, "SELECT config_key FROM ai_config"), std::vector<std::string>{"top_k"});
    // COALESCE is needed because joining text with NULL gives NULL in SQL, which would hide the
    // question as well.
    EXPECT_EQ(one(c, "SELECT query_text || '/' || COALESCE(plan_fingerprint, 'none') FROM intent_query_log"),
              "上个月住了几晚/none");
  }
}

// 4 lies before the ride-hailing tables, 6 has them but not the unique keys of version 8, 12 stops
// just short of the snapshot step 13, and 18 has that step behind it.
INSTANTIATE_TEST_SUITE_P(Versions, OldLayout, ::testing::Values(4, 6, 12, 18));

// Versions 5 to 7 come before the failing one in the same run, so a highest record of 4 and an
// equal catalogue show that their work was undone too.
TEST(OldLayoutDuplicates, LiveInvoicesSharingARealKeyStopVersion8AndNothingChanges) {
  auto o = open_old(4, {.duplicate_live_invoice_key = true});
  std::vector<std::string> before;
  {
    auto g = o->manager->connection().lock();
    before = catalogue_dump(*g);
  }
  auto r = run_migrations(*o->manager);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("UNIQUE constraint failed"), std::string::npos) << r.error();
  auto g = o->manager->connection().lock();
  EXPECT_EQ(*g->query_int64("SELECT MAX(version) FROM data_migrations"), 4);
  EXPECT_EQ(catalogue_dump(*g), before);
  // Both invoices with the shared key are still there; none was dropped to make the index fit.
  EXPECT_EQ(*g->query_int64("SELECT COUNT(*) FROM hotel_invoices"), 8);
}

// SQLite refuses to add a column that exists, so a run that succeeds already shows the present
// ones were skipped. The order check then shows the missing ones were added around them.
TEST(OldLayoutItineraries, SummaryColumnsAlreadyThereAreNotAddedAgain) {
  auto o = open_old(6, {.partial_itinerary_summary_columns = true});
  auto r = run_migrations(*o->manager);
  ASSERT_TRUE(r) << r.error();
  auto g = o->manager->connection().lock();
  auto cols = query_texts(*g, "SELECT name FROM pragma_table_info('ride_hailing_itineraries') ORDER BY cid");
  // Keeps end() - 5 below from stepping before the first element.
  ASSERT_GE(cols.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(cols.end() - 5, cols.end()),
            (std::vector<std::string>{"apply_date", "trip_start_date", "trip_end_date", "trip_count", "content_hash"}));
}

}  // namespace
}  // namespace kvr::db
