// Hotel stay reference maintenance and the cascade delete of one ticket.
#include "archive_record_service/ticket_cascade.h"
#include "archive_record_service/hotel_stays.h"
#include "archive_record_service/id_list.h"

#include "lib/test_support.h"
#include "logger/logger.h"
#include "store_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace kvr::archive_record_service {
namespace {

// Adds row writers to the store fixture. They insert by plain SQL so that a test can store what
// the cascade must cope with: lists with stray blanks, repeated ids, and ids that have no row of
// their own. Each helper locks the shared connection for its own call, so tests that keep a guard
// or run a transaction do their seeding first.
class StayAndCascadeTest : public test::StoreTest {
 protected:
  // A null list is stored as SQL NULL and "" as an empty text, which the searches tell apart. The
  // default dates lie 8 days apart. The insert sets no nights, yet the tests read it back as the
  // days between the two dates.
  void stay(const std::string& id, const char* invoices, const char* folios, const char* start = "2024-01-01",
            const char* end = "2024-01-09") {
    auto g = manager_->connection().lock();
    auto r = g->execute(
        "INSERT INTO hotel_stays (stay_id, stay_start_date, stay_end_date, related_invoice_ids, related_folio_ids) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        id, start, end, invoices ? std::optional<std::string>(invoices) : std::nullopt,
        folios ? std::optional<std::string>(folios) : std::nullopt);
    ASSERT_TRUE(r) << r.error();
  }
  // Answers the id of the ticket, not of the folio, because the delete under test starts from a
  // ticket. The ticket is seeded before the guard is taken, since seed_ticket locks the connection
  // itself.
  std::string folio(const std::string& id, const char* in, const char* out) {
    std::string ticket = seed_ticket("酒店水单");
    auto g = manager_->connection().lock();
    auto r = g->execute(
        "INSERT INTO hotel_folios (folio_id, ticket_record_id, check_in_date, check_out_date) VALUES (?1, ?2, ?3, ?4)",
        id, ticket, in ? std::optional<std::string>(in) : std::nullopt,
        out ? std::optional<std::string>(out) : std::nullopt);
    EXPECT_TRUE(r) << r.error();
    return ticket;
  }
  // The table and column names are spliced into the SQL because names cannot be bound as
  // parameters. The ids are spliced in as well, so they must hold no single quote. Only the id and
  // the ticket link are set.
  std::string typed(const std::string& type, const std::string& table, const std::string& id_column,
                    const std::string& id) {
    std::string ticket = seed_ticket(type);
    exec("INSERT INTO " + table + " (" + id_column + ", ticket_record_id) VALUES ('" + id + "', '" + ticket + "')");
    return ticket;
  }
  // Does not filter on deleted_at, so the lists and dates of a soft-deleted stay can still be
  // inspected.
  std::optional<std::string> stay_column(const std::string& column, const std::string& id) {
    return text("SELECT " + column + " FROM hotel_stays WHERE stay_id = ?1", id);
  }
  std::optional<std::string> trip_column(const std::string& column, const std::string& id) {
    return text("SELECT " + column + " FROM ride_hailing_trips WHERE trip_id = ?1", id);
  }
};

TEST(IdList, SplitsTrimsAndJoins) {
  // The pieces are " a ", "", an ideographic space with b and a tab, " " and "a". Trimming covers
  // the ideographic space too, blank pieces are dropped, and order and repeats are kept, giving a,
  // b, a.
  EXPECT_EQ(split_id_list(std::string_view(" a ,,\u3000b\t, ,a")), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(split_id_list(std::nullopt).empty());
  EXPECT_TRUE(split_id_list(std::string_view("a，b")).size() == 1);  // the full-width comma does not separate
  EXPECT_EQ(join_id_list({"a", "b"}), "a,b");
  // An empty list joins to no value rather than to "", so a list that loses its last id is stored
  // as NULL.
  EXPECT_EQ(join_id_list({}), std::nullopt);
}

TEST_F(StayAndCascadeTest, RemovingAnIdNormalisesTheList) {
  stay("s1", nullptr, " a ,, b");
  stay("s2", nullptr, "a,a");
  stay("s3", nullptr, "");
  stay("s4", nullptr, nullptr);
  // The cases run in order on the same rows: the second one for s1 starts from the "a,b" that the
  // first one left.
  struct Case {
    const char* stay;
    const char* removed;
    std::optional<std::string> after;
  };
  in_transaction([&](Connection& c) -> RowResult<void> {
    // Removing c from s1, where it is not listed, still rewrites " a ,, b" as "a,b". Removing a
    // from "a,a" takes out both occurrences and leaves NULL, and the empty text of s3 becomes NULL
    // although x was never in it.
    for (const Case& k : {Case{"s1", "c", "a,b"}, Case{"s1", "a", "b"}, Case{"s2", "a", std::nullopt},
                          Case{"s3", "x", std::nullopt}, Case{"s4", "a", std::nullopt}}) {
      auto r = remove_folio_id_from_stay(c, k.stay, k.removed);
      EXPECT_TRUE(r) << r.error();
      // Reads through c, the connection in_transaction has already locked, so the check sees the
      // update before it is committed.
      auto now = c.query_text("SELECT related_folio_ids FROM hotel_stays WHERE stay_id = ?1", k.stay);
      EXPECT_EQ(*now, k.after) << k.stay << " - " << k.removed;
    }
    // A stay that does not exist is an error for these connection-level functions, unlike the
    // ticket delete, which answers false for an unknown ticket.
    auto missing = remove_invoice_id_from_stay(c, "nope", "a");
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Query returned no rows");
    EXPECT_FALSE(recalculate_stay_dates_from_folios(c, "nope"));
    return {};
  });
}

TEST_F(StayAndCascadeTest, StaySearchesMatchSubstringsOfLiveStays) {
  // Searching for "ab" finds s1 inside "xaby", so a hit does not prove that the id is a member of
  // the list. s2 has "ab" only among its invoices and s3 is deleted, so neither may appear in the
  // folio search.
  stay("s1", nullptr, "xaby");
  stay("s2", "ab", "");
  stay("s3", nullptr, "ab");
  exec("UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id = 's3'");
  auto g = manager_->connection().lock();
  auto by_folio = find_hotel_stays_by_folio_id(*g, "ab");
  ASSERT_TRUE(by_folio);
  ASSERT_EQ(by_folio->size(), 1u);
  EXPECT_EQ(by_folio->front().stay_id, "s1");
  EXPECT_EQ(find_hotel_stays_by_folio_id(*g, "")->size(), 2u);  // every live non-NULL list
  // The outer result succeeds and the inner optional is empty: a deleted stay reads as absent, not
  // as a failure.
  EXPECT_FALSE(*get_hotel_stay_by_id(*g, "s3"));
  auto s1 = get_hotel_stay_by_id(*g, "s1");
  ASSERT_TRUE(s1 && *s1);
  EXPECT_EQ((*s1)->nights, 8);
  auto j = to_json(**s1);
  EXPECT_EQ(j.size(), 10u);
  // The object keeps the order in which its keys were added; sorted by name, "nights" would come
  // before "stay_id".
  EXPECT_EQ(j.begin().key(), "stay_id");
  EXPECT_EQ(j["nights"], 8);
}

// The substring searches test the lists on the index of live lists, first by
// a cheap run of the id; they must find what the plain scan finds: ids in
// other ASCII case, LIKE wildcards in ids and lists, blanks, dashes and dots,
// a NUL byte (which ends the text for LIKE), the empty id.
TEST_F(StayAndCascadeTest, SubstringSearchesFindWhatThePlainScanFinds) {
  // Each list goes into both columns, so one table serves the folio and the invoice search. The
  // "nul" row gets a placeholder here because a C string cannot carry a NUL byte; the update below
  // builds its real value with char(0).
  const std::pair<const char*, const char*> lists[] = {
      {"exact", "f1"},        {"upper", "F1"},       {"inside", "xf1y"},     {"first", "f1,f2"},
      {"blanks", " f1 , f2"}, {"longer", "f10"},     {"null", nullptr},      {"empty", ""},
      {"pattern", "f%1,f_"},  {"second", "f2,f1"},   {"nul", "f1"},          {"deleted", "f1"},
      {"dashed", "A-1.5,b"},  {"dashed2", "xa-1.5"}, {"spaced", "f 1, f2"},
  };
  for (const auto& [id, list] : lists) stay(id, list, list);
  exec("UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id = 'deleted'");
  exec("UPDATE hotel_stays SET related_folio_ids = 'a' || char(0) || 'f1', related_invoice_ids = 'a' || char(0) || "
       "'f1' WHERE stay_id = 'nul'");
  auto g = manager_->connection().lock();
  // A failed search becomes a one-item list holding its error text, so the comparison fails and
  // shows the reason instead of passing as an empty result.
  auto ids = [](const RowResult<std::vector<HotelStay>>& r) {
    std::vector<std::string> out;
    if (!r) return std::vector<std::string>{"error: " + r.error()};
    for (const auto& s : *r) out.push_back(s.stay_id.value_or("?"));
    return out;
  };
  // The reference answer: a plain LIKE over live rows. The id is not escaped, so % and _ act as
  // wildcards and "f_" also matches "f1". Ordering by rowid makes the comparison check the order
  // of the hits as well as the set.
  auto scan = [&](const char* column, const std::string& id) {
    std::vector<std::string> out;
    auto st = g->prepare(fmt::format(
        "SELECT stay_id FROM hotel_stays WHERE {} LIKE '%' || ?1 || '%' AND deleted_at IS NULL ORDER BY rowid", column));
    EXPECT_TRUE(st && st->bind(1, id));
    while (st && st->step().value_or(false)) out.push_back(st->column_text_or_empty(0));
    return out;
  };
  // The ids with a NUL byte are built with an explicit length; without it the string would end at
  // the NUL and "a\0f1" would shrink to "a".
  for (const std::string& id : std::vector<std::string>{"f1", "F1", "f2", "f10", "xf1y", "f%", "f_", "%", "", "f1,f2", " f1", "1", "a-1.5", "A-1.5,b",
                         "-1.", "f 1", "1, f", std::string("a\0f1", 4),
                                                        std::string("\0" "9", 2)}) {
    EXPECT_EQ(ids(find_hotel_stays_by_folio_id(*g, id)), scan("related_folio_ids", id)) << id;
    EXPECT_EQ(ids(find_hotel_stays_by_invoice_id(*g, id)), scan("related_invoice_ids", id)) << id;
  }
}

TEST_F(StayAndCascadeTest, DatesFollowTheLiveListedFolios) {
  folio("f1", "2024/03/05", "2024-03-06");
  folio("f2", "2024-03-02", nullptr);
  // f3 has the earliest check-in and the latest check-out, so if a deleted folio were counted,
  // both dates of s1 would come out wrong.
  folio("f3", "2024-02-01", "2024-12-31");
  exec("UPDATE hotel_folios SET deleted_at = CURRENT_TIMESTAMP WHERE folio_id = 'f3'");
  folio("f4", "2024-04-01", nullptr);
  stay("s1", nullptr, "f1, f2 ,f3,missing");
  stay("s2", nullptr, "f4");
  stay("s3", nullptr, "f3,missing");
  in_transaction([&](Connection& c) -> RowResult<void> {
    for (const char* s : {"s1", "s2", "s3"}) EXPECT_TRUE(recalculate_stay_dates_from_folios(c, s)) << s;
    return {};
  });
  // The start is the earlier check-in, 2 March from f2. The end is 6 March from f1, the one live
  // check-out in the list, which makes 4 nights.
  EXPECT_EQ(stay_column("stay_start_date", "s1"), "2024-03-02");
  EXPECT_EQ(stay_column("stay_end_date", "s1"), "2024-03-06");
  EXPECT_EQ(stay_column("nights", "s1"), "4");
  EXPECT_EQ(stay_column("stay_start_date", "s2"), "2024-04-01");  // only a check-in: the end stays
  EXPECT_EQ(stay_column("stay_end_date", "s2"), "2024-01-09");
  EXPECT_EQ(stay_column("stay_start_date", "s3"), "2024-01-01");  // nothing usable: both stay
  // Dates already right are not written again.
  in_transaction([&](Connection& c) -> RowResult<void> {
    // SQLite counts a row as changed even when an UPDATE writes the value it already holds, so an
    // equal total shows that no row was written at all.
    const auto before = sqlite3_total_changes64(c.raw());
    for (const char* s : {"s1", "s2", "s3"}) EXPECT_TRUE(recalculate_stay_dates_from_folios(c, s)) << s;
    EXPECT_EQ(sqlite3_total_changes64(c.raw()), before);
    return {};
  });
}

TEST_F(StayAndCascadeTest, TicketWithoutTypedTableOnlyLosesItsRowAndEmbeddings) {
  // None of these labels leads to a typed table. The last one shows that an English name is not
  // taken for 酒店发票.
  for (const char* type : {"其他票据", "路桥费发票", "hotel_invoice"}) {
    std::string ticket = seed_ticket(type);
    exec("INSERT INTO ticket_embeddings (embedding_id, ticket_record_id, chunk_text, embedding) VALUES ('e-" + ticket +
         "', '" + ticket + "', 'x', x'00')");
    auto r = delete_ticket_in_transaction(ticket);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r) << type;
    // The count has no deleted_at filter: embeddings are removed outright, while the ticket row
    // stays and is only marked deleted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ticket_embeddings WHERE ticket_record_id = ?1", ticket), 0);
    EXPECT_TRUE(text("SELECT deleted_at FROM archive_tickets WHERE ticket_record_id = ?1", ticket));
    // A second call finds no live row: false, nothing changed.
    auto again = delete_ticket_in_transaction(ticket);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  auto unknown = delete_ticket_in_transaction("no-such-ticket");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(StayAndCascadeTest, TypedRowsAreSoftDeletedByTheirBranch) {
  std::string train = typed("火车票", "train_tickets", "ticket_id", "tr1");
  std::string flight = typed("飞机行程单", "flight_tickets", "ticket_id", "fl1");
  std::string dining = typed("餐饮发票", "dining_invoices", "invoice_id", "dn1");
  // A train ticket without a row in train_tickets: the branch then updates nothing, which must not
  // make the delete fail.
  std::string no_row = seed_ticket("火车票");
  for (const std::string& t : {train, flight, dining, no_row}) {
    auto r = delete_ticket_in_transaction(t);
    ASSERT_TRUE(r && *r) << (r ? "false" : r.error());
  }
  EXPECT_TRUE(text("SELECT deleted_at FROM train_tickets WHERE ticket_id = 'tr1'"));
  EXPECT_TRUE(text("SELECT deleted_at FROM flight_tickets WHERE ticket_id = 'fl1'"));
  EXPECT_TRUE(text("SELECT deleted_at FROM dining_invoices WHERE invoice_id = 'dn1'"));
}

// A deleted hotel document leaves the stays that list it; a stay left with no
// live member goes in the same delete, as the next run's orphan clean-up
// would take it, and one with a live member left stays with it.
TEST_F(StayAndCascadeTest, HotelDocumentsLeaveTheirStaysAndAStayLeftEmptyGoes) {
  std::string folio_ticket = folio("f1", "2024-03-05", "2024-03-07");
  folio("f2", "2024-03-06", "2024-03-08");
  std::string kept_invoice = typed("酒店发票", "hotel_invoices", "invoice_id", "inv9");
  stay("only", nullptr, "f1", "2024-03-05", "2024-03-07");
  stay("shared", nullptr, "f1,f2", "2024-03-05", "2024-03-08");
  stay("with_invoice", "inv9", "f1", "2024-03-05", "2024-03-07");
  std::string invoice_ticket = typed("酒店发票", "hotel_invoices", "invoice_id", "inv1");
  stay("i1", "inv1,inv2", nullptr);
  stay("i2", " inv1 ", nullptr);
  stay("i3", "inv1", "f2");

  ASSERT_TRUE(*delete_ticket_in_transaction(folio_ticket));
  EXPECT_TRUE(text("SELECT deleted_at FROM hotel_folios WHERE folio_id = 'f1'"));
  EXPECT_EQ(stay_column("related_folio_ids", "only"), std::nullopt);
  EXPECT_TRUE(stay_column("deleted_at", "only")) << "its only folio gone, the stay goes with it";
  EXPECT_EQ(stay_column("related_folio_ids", "shared"), "f2");
  EXPECT_EQ(stay_column("stay_start_date", "shared"), "2024-03-06");  // recomputed without f1
  EXPECT_FALSE(stay_column("deleted_at", "shared"));
  EXPECT_FALSE(stay_column("deleted_at", "with_invoice")) << "its invoice is still live";
  EXPECT_EQ(stay_column("related_invoice_ids", "with_invoice"), "inv9");
  // With f1 gone this stay lists no folio, so there is nothing to compute dates from and the old
  // ones remain.
  EXPECT_EQ(stay_column("stay_start_date", "with_invoice"), "2024-03-05");

  ASSERT_TRUE(*delete_ticket_in_transaction(invoice_ticket));
  EXPECT_TRUE(text("SELECT deleted_at FROM hotel_invoices WHERE invoice_id = 'inv1'"));
  EXPECT_EQ(stay_column("related_invoice_ids", "i1"), "inv2");
  EXPECT_EQ(stay_column("related_invoice_ids", "i2"), std::nullopt);
  EXPECT_EQ(stay_column("stay_start_date", "i1"), "2024-01-01");
  // inv2 has no row: a member that is not live keeps no stay, as at the
  // run's clean-up.
  EXPECT_TRUE(stay_column("deleted_at", "i1"));
  EXPECT_TRUE(stay_column("deleted_at", "i2"));
  EXPECT_FALSE(stay_column("deleted_at", "i3")) << "f2 is live";
  // The three are "shared", "with_invoice" and "i3"; "only", "i1" and "i2" have gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL"), 3);
  (void)kept_invoice;
}

TEST_F(StayAndCascadeTest, RideHailingMembersLeaveTheirTrips) {
  std::string inv_ticket = typed("网约车发票", "ride_hailing_invoices", "invoice_id", "ri1");
  std::string iti_ticket = typed("网约车行程单", "ride_hailing_itineraries", "itinerary_id", "rt1");
  typed("网约车行程单", "ride_hailing_itineraries", "itinerary_id", "rt2");
  exec("UPDATE ride_hailing_itineraries SET deleted_at = CURRENT_TIMESTAMP WHERE itinerary_id = 'rt2'");
  exec(
      "INSERT INTO ride_hailing_trips (trip_id, related_invoice_ids, related_itinerary_ids) VALUES "
      "('t1', 'ri1', 'rt1, ,rt2'), ('t2', 'ri1,ri1', NULL)");

  // The zone and the clock are set after seeding, just before the deletes whose time is checked.
  // 02:00 UTC is 10:00 in Shanghai, so a time stored in UTC would show. The zone is restored when
  // tz leaves scope, the clock in TearDown.
  test::ScopedTimeZone tz("Asia/Shanghai");
  util::Clock::set(test::utc_instant("2024-03-05 02:00:00"));
  ASSERT_TRUE(*delete_ticket_in_transaction(inv_ticket));
  // t1 keeps its live itinerary; the dead rt2 and the blank item disappear.
  EXPECT_EQ(trip_column("related_invoice_ids", "t1"), std::nullopt);
  EXPECT_EQ(trip_column("related_itinerary_ids", "t1"), "rt1");
  EXPECT_FALSE(trip_column("deleted_at", "t1"));
  // t2 held only the invoice: soft-deleted, lists untouched.
  EXPECT_TRUE(trip_column("deleted_at", "t2"));
  EXPECT_EQ(trip_column("related_invoice_ids", "t2"), "ri1,ri1");
  EXPECT_TRUE(text("SELECT deleted_at FROM ride_hailing_invoices WHERE invoice_id = 'ri1'"));

  ASSERT_TRUE(*delete_ticket_in_transaction(iti_ticket));
  EXPECT_TRUE(trip_column("deleted_at", "t1"));
  // A trip that goes keeps its last list as it was, here "rt1", whereas a stay that goes has the
  // id taken out first.
  EXPECT_EQ(trip_column("related_itinerary_ids", "t1"), "rt1");
  // The itinerary's own deletion time is local time.
  EXPECT_EQ(text("SELECT deleted_at FROM ride_hailing_itineraries WHERE itinerary_id = 'rt1'"), "2024-03-05 10:00:00");
}

TEST_F(StayAndCascadeTest, AFailingStepRollsTheWholeDeleteBack) {
  std::string ticket = typed("火车票", "train_tickets", "ticket_id", "tr1");
  exec("INSERT INTO ticket_embeddings (embedding_id, ticket_record_id, chunk_text, embedding) VALUES ('e1', '" +
       ticket + "', 'x', x'00')");
  // The trigger makes the update of the typed row fail, so the delete breaks off inside its
  // transaction. Its message comes back behind the delete's own prefix.
  exec(
      "CREATE TRIGGER refuse_train_delete BEFORE UPDATE OF deleted_at ON train_tickets "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = delete_ticket_in_transaction(ticket);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "删除票据失败: refused");
  // Both the ticket row and its embedding must be as before, whichever of them the delete had
  // already touched when the trigger fired.
  EXPECT_FALSE(text("SELECT deleted_at FROM archive_tickets WHERE ticket_record_id = ?1", ticket));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ticket_embeddings"), 1);
}

// The log lines of the cascade and of a frame that takes over a poisoned lock.
class CascadeLogTest : public StayAndCascadeTest {
 protected:
  // XDG_DATA_HOME already points into the temp directory here, because xdg_ is set when the
  // fixture is constructed. The log path must be taken before the move, which leaves owned empty.
  void SetUp() override {
    StayAndCascadeTest::SetUp();
    auto owned = std::make_unique<logger::Logger>();
    ASSERT_TRUE(owned->init());
    file_ = owned->file_path();
    logger::testing::replace_logger(std::move(owned));
  }
  // Undoes SetUp in reverse: the test's logger is replaced before the store is torn down.
  void TearDown() override {
    logger::testing::replace_logger(nullptr);
    StayAndCascadeTest::TearDown();
  }
  std::string log_text() { return kvr::test::read_text(file_); }

  // The order of these members matters: xdg_ is initialised from tmp_, so tmp_ must be declared
  // first. Destruction runs backwards, so the override ends before the directory object does.
  kvr::test::TempDir tmp_;
  kvr::test::EnvOverride xdg_{"XDG_DATA_HOME", tmp_.path().string()};
  std::filesystem::path file_;
};

TEST_F(CascadeLogTest, CascadeWritesItsLines) {
  std::string other = seed_ticket("其他票据");
  exec("INSERT INTO ticket_embeddings (embedding_id, ticket_record_id, chunk_text, embedding) VALUES "
       "('e1', '" + other + "', 'x', x'00'), ('e2', '" + other + "', 'y', x'00')");
  ASSERT_TRUE(*delete_ticket_in_transaction(other));
  EXPECT_FALSE(*delete_ticket_in_transaction(other));
  std::string folio_ticket = folio("f1", "2024-03-05", "2024-03-06");
  // s1 lists only f1, so it is left without a folio, yet the log still reports its dates as
  // recalculated.
  stay("s1", nullptr, "f1");
  ASSERT_TRUE(*delete_ticket_in_transaction(folio_ticket));

  std::string log = log_text();
  // Each line is searched for anywhere in the log, so their order is not checked. The count of 2
  // comes from e1 and e2, and the warning from the second delete of the same ticket.
  for (const std::string& line : std::vector<std::string>{
           "[INFO] [级联删除] 票据类型: 其他票据, ticket_record_id: " + other,
        std::string("[INFO] [级联删除] 票据类型 '其他票据' 无关联明细表，只删除主记录"),
        "[INFO] [级联删除] 已清理 2 条 embedding 记录: ticket_record_id=" + other,
        "[INFO] [级联删除] 完成: ticket_record_id=" + other + ", 主记录删除=true",
        "[WARN] [级联删除] 票据不存在，跳过删除: ticket_record_id=" + other,
        std::string("[INFO] [级联删除] 已重新计算住宿日期: stay_id=s1")})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(CascadeLogTest, PoisonedLockIsTakenOverWithAWarningEveryTime) {
  // The exception passes through to the caller and leaves the connection lock marked as poisoned.
  EXPECT_THROW(run_store_operation("x: ", [](Connection&) -> RowResult<void> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // The ticket does not exist, so only the locking matters here. Two calls are needed to show that
  // taking the lock over does not clear the mark: the second one must warn again.
  ASSERT_TRUE(delete_ticket_in_transaction("none"));
  ASSERT_TRUE(delete_ticket_in_transaction("none"));
  std::string log = log_text();
  const std::string warn = "[WARN] [数据库] 连接锁被污染，尝试恢复...";
  auto first = log.find(warn);
  ASSERT_NE(first, std::string::npos) << log;
  // The search resumes after the first hit, so it can be met only by a second warning.
  EXPECT_NE(log.find(warn, first + warn.size()), std::string::npos);
}

}  // namespace
}  // namespace kvr::archive_record_service
