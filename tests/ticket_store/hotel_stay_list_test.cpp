/*
 * Checks the list of hotel stays with their invoices, folios and tickets, plus the small readers
 * and the sort order used with it. The fixture seeds stays whose comma-separated id lists point at
 * invoices and folios; the list call resolves those ids, adds an entry for documents that no stay
 * claims, and counts removed copies of each listed folio. The tests then look at the order of
 * entries, their members and the JSON form.
 */
#include "ticket_store/hotel_stay_list.h"
#include "ticket_store/readers.h"

#include "hotel_stay/stay_test_support.h"

#include <gtest/gtest.h>

namespace kvr::ticket_store {
namespace {

using V = std::vector<std::string>;

class HotelStayList : public hotel_stay::test::StayTest {
 protected:
  // On failure the test is marked failed and an empty list comes back, so callers must check the
  // size before indexing.
  std::vector<HotelStayWithDetails> list(std::int64_t limit) {
    auto r = list_hotel_stays_with_details(limit);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<HotelStayWithDetails>{};
  }
  static V ids(const std::vector<HotelStayWithDetails>& l) {
    V out;
    for (const auto& e : l) out.push_back(e.stay.stay_id.value_or("?"));
    return out;
  }
};

TEST_F(HotelStayList, StaysNewestFirstThenTheUnlinkedDocuments) {
  add_invoice("i1", "南京金陵饭店", "2024-05-01", "100");
  add_invoice("i2", "南京金陵饭店", "2024-06-01", "100");
  add_folio("f1", "南京金陵饭店", "2024-05-01", "2024-05-02");
  add_folio("f2", "南京金陵饭店", "2024-07-01", "2024-07-02");
  add_stay("old", "南京金陵饭店", "南京", "2024-05-01", "2024-05-02", "i1,ghost", "f1");
  add_stay("new", "南京金陵饭店", "南京", "2024-06-01", "2024-06-02", std::nullopt, std::nullopt);
  add_stay("undated", "南京金陵饭店", "南京", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // A limit of -1 returns every stay. They are ordered by check-in date, newest first, with the
  // undated one after the dated ones; the entry for i2 and f2, which no stay lists, comes last.
  auto all = list(-1);
  EXPECT_EQ(ids(all), (V{"new", "old", "undated", "uncategorized"}));
  ASSERT_EQ(all[1].invoices.size(), 1u);  // the ghost id is left out silently
  EXPECT_EQ(all[1].invoices[0].ticket.ticket_record_id, "t-i1");
  EXPECT_EQ(all[1].folio_tickets.size(), 1u);
  const auto& unlinked = all.back();
  EXPECT_EQ(unlinked.stay.hotel_name_cn, "未分类票据");
  ASSERT_EQ(unlinked.invoices.size(), 1u);
  EXPECT_EQ(unlinked.invoices[0].invoice->invoice_id, "i2");
  ASSERT_EQ(unlinked.folios.size(), 1u);
  EXPECT_EQ(unlinked.folios[0].folio->folio_id, "f2");

  auto j = to_json(all);
  // Nights come from the two dates: May 1 to May 2 is 1, and the entry for unlinked documents has
  // no dates and gives null.
  EXPECT_EQ(j[3]["stay"]["nights"], nullptr);
  EXPECT_EQ(j[1]["stay"]["nights"], 1);
  EXPECT_EQ(j[1]["invoices"][0]["invoice"].size(), 22u);
  EXPECT_EQ(j[1]["folios"][0]["folio"].size(), 14u);
  EXPECT_EQ(j[1]["folio_tickets"][0]["ticketRecordId"], "t-f1");
  EXPECT_EQ(j[1]["folio_dedup_info"], nullptr);
}

TEST_F(HotelStayList, MembersOfStaysBeyondTheLimitAreNotUncategorised) {
  add_invoice("i1", "南京金陵饭店", "2024-05-01", "100");
  add_folio("f1", "南京金陵饭店", "2024-05-01", "2024-05-02");
  add_stay("s1", "南京金陵饭店", "南京", "2024-05-01", "2024-05-02", "i1", "f1");
  // With limit 0 the stay s1 is not returned, yet i1 and f1 still count as linked. Working out
  // membership from the returned stays alone would wrongly add an uncategorised entry here.
  EXPECT_EQ(ids(list(0)), V{});
  EXPECT_EQ(ids(list(1)), V{"s1"});
  // A member whose archived ticket is gone shows nowhere.
  add_invoice("i2", "南京金陵饭店", "2024-05-01", "100");
  exec("UPDATE archive_tickets SET deleted_at = '2024-06-01' WHERE ticket_record_id = 't-i2'");
  EXPECT_EQ(ids(list(5)), V{"s1"});
}

TEST_F(HotelStayList, RemovedDuplicatesOfAFolioAreCountedByMail) {
  add_folio("f1", "南京金陵饭店", "2024-05-01", "2024-05-02", "N", "500", "2024-01-01 00:00:00");
  add_stay("s1", "南京金陵饭店", "南京", "2024-05-01", "2024-05-02", std::nullopt, "f1, f1");
  // Three removed copies created later (two from the same mail), one earlier.
  add_folio("d1", "南京金陵饭店", "2024-05-01", "2024-05-02", "N", "500", "2024-02-01 00:00:00");
  add_folio("d2", "南京金陵饭店", "2024-05-01", "2024-05-02", "N", "500", "2024-02-02 00:00:00");
  add_folio("d3", "南京金陵饭店", "2024-05-01", "2024-05-02", "N", "500", "2024-02-03 00:00:00");
  add_folio("d0", "南京金陵饭店", "2024-05-01", "2024-05-02", "N", "500", "2023-12-01 00:00:00");
  // The pattern matches d0 to d3 but not f1, which has to stay live as the kept copy.
  exec("UPDATE archive_tickets SET email_record_id = 'e2' WHERE ticket_record_id = 't-d3';"
       "UPDATE hotel_folios SET deleted_at = '2024-03-01' WHERE folio_id LIKE 'd%'");
  auto l = list(-1);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].folios.size(), 2u);  // listed twice, shown twice
  ASSERT_TRUE(l[0].folio_dedup_info);
  ASSERT_EQ(l[0].folio_dedup_info->size(), 1u);
  const auto& info = l[0].folio_dedup_info->at("f1");
  // d1, d2 and d3 count; d0 was created before f1 and does not. They come from two mails, one
  // shared by d1 and d2 and the other e2.
  EXPECT_EQ(info.removed_count, 3u);
  EXPECT_EQ(info.email_source_count, 2u);
}

TEST_F(HotelStayList, ReadersOfMailTicketsTrainRowsAndDuplicateOrder) {
  add_ticket("b", "e1");
  add_ticket("a", "e1");
  add_ticket("gone", "e1");
  add_ticket("other", "e2", "火车票");
  // a becomes the older of the two live e1 tickets although it was added second, so the expected
  // order a, b cannot come from insertion order.
  exec("UPDATE archive_tickets SET created_at = CASE ticket_record_id WHEN 'a' THEN '2024-01-01' ELSE '2024-01-02' END;"
       "UPDATE archive_tickets SET deleted_at = '2024-02-01' WHERE ticket_record_id = 'gone';"
       "INSERT INTO train_tickets (ticket_id, ticket_record_id, train_number, deleted_at) "
       "VALUES ('tt', 'other', 'G1', NULL)");
  in_transaction([&](util::sqlite::Connection& c) -> std::expected<void, std::string> {
    auto tickets = list_archive_tickets_by_email_record_id(c, "e1");
    EXPECT_TRUE(tickets);
    V names;
    for (const auto& t : *tickets) names.push_back(t.ticket_record_id);
    EXPECT_EQ(names, (V{"a", "b"}));
    auto train = get_train_ticket_by_record_id(c, "other");
    EXPECT_TRUE(train && *train);
    EXPECT_EQ((*train)->train_number, "G1");
    // The outer value says the query worked and the inner one is empty: a ticket without a train
    // row is no error.
    EXPECT_FALSE(*get_train_ticket_by_record_id(c, "a"));
    return {};
  });
  std::vector<HotelFolio> group(3);
  group[0].folio_id = "late", group[0].created_at = "2024-01-02";
  group[1].folio_id = "undated";
  group[2].folio_id = "early", group[2].created_at = "2024-01-01";
  // A folio without created_at sorts before the dated ones, so undated leads and early follows,
  // ahead of late.
  order_duplicate_folios(group);
  EXPECT_EQ(*group[0].folio_id, "undated");
  EXPECT_EQ(*group[1].folio_id, "early");
}

}  // namespace
}  // namespace kvr::ticket_store
