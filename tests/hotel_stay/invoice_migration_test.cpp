#include "hotel_stay/invoice_migration.h"

#include "hotel_stay/stay_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kvr::hotel_stay::test {
namespace {

using V = std::vector<std::string>;

class InvoiceMigration : public StayTest {
 protected:
  // Target stay "s1" of 南京金陵饭店, 2024-05-01 to 2024-05-03, with a folio of 1280.
  void SetUp() override {
    StayTest::SetUp();
    add_folio("f1", "南京金陵饭店", "2024-05-01", "2024-05-03", std::nullopt, "1,280.00");
    add_stay("s1", "南京金陵饭店", "南京", "2024-05-01", "2024-05-03", std::nullopt, "f1");
  }
  void migrate(const std::string& name = "南京金陵饭店") {
    in_transaction([&](Connection& c) -> Result<void> {
      migrate_matching_invoices(c, "s1", name, "2024-05-01", "2024-05-03");
      return {};
    });
  }
};

TEST_F(InvoiceMigration, InvoicesWithinTheStayDatesMoveAndEmptiedSourcesAreDeleted) {
  struct Case {
    const char* id;
    const char* date;
    bool moves;
  } cases[] = {
      {"end-plus-2", "2024-05-05", true},   {"end-plus-3", "2024-05-06", false},
      {"before-start", "2024-04-30", false}, {"chinese", "2024年05月04日", true},
  };
  for (const auto& c : cases) {
    add_invoice(c.id, "南京金陵饭店有限公司", c.date, "¥1280");
    add_stay(std::string("src-") + c.id, "南京金陵饭店", "南京", "2024-04-01", "2024-04-02", c.id, std::nullopt);
  }
  migrate();
  for (const auto& c : cases) {
    EXPECT_EQ(stays_of_invoice(c.id), c.moves ? V{"s1"} : V{std::string("src-") + c.id}) << c.id;
    EXPECT_EQ(text("SELECT deleted_at IS NOT NULL FROM hotel_stays WHERE stay_id = ?1", std::string("src-") + c.id),
              c.moves ? "1" : "0")
        << c.id;
  }
}

// The window (2024-05-01 to 2024-05-05) is read through the index of each
// date form's text; every form the date reader takes must still be judged
// by its day, at the window's edges too.
TEST_F(InvoiceMigration, EveryDateFormIsJudgedByItsDay) {
  struct Case {
    const char* id;
    const char* date;
    bool moves;
  } cases[] = {
      {"iso-first", "2024-05-01", true},
      {"iso-last-with-time", "2024-05-05 23:59:59", true},
      {"iso-after", "2024-05-06", false},
      {"cn-first", "2024年05月01日", true},
      {"cn-last", "2024年05月05日", true},
      {"cn-before", "2024年04月30日", false},
      {"cn-after", "2024年05月06日", false},
      {"cn-next-year", "2025年05月03日", false},
      {"cn-unpadded", "2024年5月3日", true},
      {"cn-unpadded-after", "2024年5月6日", false},
      {"cn-with-time", "2024年05月03日 10:20", true},
      {"cn-padded-blank", " 2024年05月03日", true},
      {"slashes", "2024/05/04", true},
      {"slashes-after", "2024/05/07", false},
      {"compact-unread", "20240502", false},
  };
  for (const auto& c : cases) {
    add_invoice(c.id, "南京金陵饭店有限公司", c.date, "¥1280");
    add_stay(std::string("src-") + c.id, "某处", "南京", "2024-04-01", "2024-04-02", c.id, "f-" + std::string(c.id));
  }
  migrate();
  for (const auto& c : cases)
    EXPECT_EQ(stays_of_invoice(c.id), c.moves ? V{"s1"} : V{std::string("src-") + c.id}) << c.id << " " << c.date;
}

// An invoice of another seller name still belongs to the stay when a live
// stay of exactly the stay's name lists it; a soft-deleted one proves nothing.
TEST_F(InvoiceMigration, AnInvoiceListedByAStayOfTheSameNameMoves) {
  add_invoice("listed", "Grand Hotels Group", "2024-05-02", std::nullopt);
  add_invoice("listed-by-gone", "Grand Hotels Group", "2024-05-02", std::nullopt);
  add_invoice("listed-elsewhere", "Grand Hotels Group", "2024-05-02", std::nullopt);
  add_stay("same-name", "南京金陵饭店", "南京", "2024-04-01", "2024-04-02", "x,listed", std::nullopt);
  add_stay("gone", "南京金陵饭店", "南京", "2024-04-01", "2024-04-02", "listed-by-gone", std::nullopt);
  exec("UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id = 'gone'");
  add_stay("other-name", "某处", "南京", "2024-04-01", "2024-04-02", "listed-elsewhere,listed-by-gone", std::nullopt);
  // A list of the invoice alone, and one of the id in other letter case
  // (ids compare with case).
  add_invoice("alone", "Grand Hotels Group", "2024-05-02", std::nullopt);
  add_invoice("cased", "Grand Hotels Group", "2024-05-02", std::nullopt);
  add_stay("same-name-alone", "南京金陵饭店", "南京", "2024-04-01", "2024-04-02", "alone", "fa");
  add_stay("same-name-cased", "南京金陵饭店", "南京", "2024-04-01", "2024-04-02", "CASED", "fc");
  add_stay("holder-cased", "某处", "南京", "2024-04-01", "2024-04-02", "cased", std::nullopt);
  migrate();
  EXPECT_EQ(stays_of_invoice("listed"), V{"s1"});
  EXPECT_EQ(stay_field("same-name", "related_invoice_ids"), "x");
  EXPECT_EQ(stays_of_invoice("listed-elsewhere"), V{"other-name"});
  EXPECT_EQ(stays_of_invoice("listed-by-gone"), V{"other-name"});
  EXPECT_EQ(stays_of_invoice("alone"), V{"s1"});
  EXPECT_EQ(stay_field("holder-cased", "related_invoice_ids"), "cased");
  EXPECT_EQ(stay_field("same-name-cased", "related_invoice_ids"), "CASED");
}

TEST_F(InvoiceMigration, AmountOrCityMismatchKeepsAnInvoiceWhereItIs) {
  add_invoice("other-amount", "南京金陵饭店", "2024-05-02", "999.00");
  add_invoice("other-city", "北京金陵饭店", "2024-05-02", "1280");
  add_invoice("no-amount", "南京金陵饭店", "2024-05-02", std::nullopt);
  add_stay("s2", "某处", "南京", "2024-05-01", "2024-05-02", "other-amount,other-city,no-amount", "fx");
  migrate();
  EXPECT_EQ(stays_of_invoice("other-amount"), V{"s2"});
  EXPECT_EQ(stays_of_invoice("other-city"), V{"s2"});
  EXPECT_EQ(stays_of_invoice("no-amount"), V{"s1"});  // no amount counts as a match
  EXPECT_EQ(stay_field("s2", "related_invoice_ids"), "other-amount,other-city");
  EXPECT_EQ(stay_field("s2", "deleted_at"), std::nullopt);  // it still has a folio
}

// The window read leaves out the invoices whose total is a plain number of
// no folio's value (they could never move). Every total that normalizes to
// the folio's amount must still be read: a value a little off the amount's
// own, a total of another form (NULL, a trailing tab or U+3000), and, when
// a folio's amount is no number, the same text whatever its value.
TEST_F(InvoiceMigration, EveryTotalThatNormalizesToAFolioAmountIsRead) {
  struct Case {
    const char* id;
    const char* seller;
    const char* total;
    bool moves;
  } cases[] = {
      {"plain", "某处", "1280", true},
      {"grouped-with-sign", "某处", "¥1,280.00", true},
      {"fraction-of-a-cent", "某处", "1280.001", true},
      {"trailing-tab", "某处", "¥1,280.00\t", true},
      {"ideographic-blank", "某处", "1280\u3000", true},
      {"a-cent-more", "某处", "1280.01", false},
      {"a-cent-more-tab", "某处", "1280.01\t", false},
      {"no-total-by-name", "南京金陵饭店", nullptr, true},
      {"no-total-other-name", "某处", nullptr, false},
  };
  for (const auto& c : cases) {
    add_invoice(c.id, c.seller, "2024-05-02", c.total ? OptText(c.total) : std::nullopt);
    add_stay(std::string("src-") + c.id, "某处", "南京", "2024-04-01", "2024-04-02", c.id, "f-" + std::string(c.id));
  }
  // A stay whose folio amount reads as no number takes the invoice of the
  // same text, not one that only reads as the same value.
  add_folio("f9", "南京金陵饭店", "2024-06-01", "2024-06-03", std::nullopt, "1.2.3");
  add_stay("s9", "南京金陵饭店", "南京", "2024-06-01", "2024-06-03", std::nullopt, "f9");
  add_invoice("same-text", "某处", "2024-06-02", "1.2.3");
  add_invoice("same-value", "某处", "2024-06-02", "1.2");
  add_stay("src-same-text", "某处", "南京", "2024-04-01", "2024-04-02", "same-text", "fs1");
  add_stay("src-same-value", "某处", "南京", "2024-04-01", "2024-04-02", "same-value", "fs2");
  migrate();
  in_transaction([&](Connection& c) -> Result<void> {
    migrate_matching_invoices(c, "s9", "南京金陵饭店", "2024-06-01", "2024-06-03");
    return {};
  });
  for (const auto& c : cases)
    EXPECT_EQ(stays_of_invoice(c.id), c.moves ? V{"s1"} : V{std::string("src-") + c.id}) << c.id;
  EXPECT_EQ(stays_of_invoice("same-text"), V{"s9"});
  EXPECT_EQ(stays_of_invoice("same-value"), V{"src-same-value"});
}

TEST_F(InvoiceMigration, AnInvoiceHeldByTwoStaysIsMovedOnce) {
  add_invoice("i1", "南京金陵饭店", "2024-05-02", "1280.00");
  add_stay("s2", "南京金陵饭店", "南京", "2024-04-01", "2024-04-02", "i1", std::nullopt);
  add_stay("s3", "南京金陵饭店", "南京", "2024-04-01", "2024-04-02", "x,i1", std::nullopt);
  migrate();
  EXPECT_EQ(stays_of_invoice("i1"), V{"s1"});
  EXPECT_EQ(stay_field("s1", "related_invoice_ids"), "i1");
  EXPECT_EQ(stay_field("s3", "related_invoice_ids"), "x");
  EXPECT_NE(stay_field("s2", "deleted_at"), std::nullopt);
}

TEST_F(InvoiceMigration, AFailedAddLeavesTheInvoiceInItsSourceStay) {
  add_invoice("i1", "南京金陵饭店", "2024-05-02", "1280.00");
  add_stay("src", "南京金陵饭店", "南京", "2024-04-01", "2024-04-02", "i1", std::nullopt);
  // The target's write fails (a full disk, a locked page, ...).
  exec("CREATE TEMP TRIGGER target_fails BEFORE UPDATE OF related_invoice_ids ON hotel_stays "
       "WHEN NEW.stay_id = 's1' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  migrate();
  EXPECT_EQ(stays_of_invoice("i1"), V{"src"});
  EXPECT_EQ(stay_field("src", "related_invoice_ids"), "i1");
  EXPECT_EQ(stay_field("src", "deleted_at"), std::nullopt);
}

TEST_F(InvoiceMigration, AGenericStayNameDoesNotPullOtherHotelsInvoices) {
  // An invoice without an amount would pass the amount test; only its hotel
  // name could tie it to the stay, and a generic name ties nothing.
  add_invoice("i1", "上海某某宾馆", "2024-05-02", std::nullopt);
  add_stay("s2", "上海某某宾馆", "上海", "2024-05-02", "2024-05-03", "i1", std::nullopt);
  for (const char* generic : {"", "酒店", "南京酒店"}) {
    migrate(generic);
    EXPECT_EQ(stays_of_invoice("i1"), V{"s2"}) << generic;
  }
}

TEST_F(InvoiceMigration, SellerNamesAreNotPatterns) {
  add_invoice("i1", "%", "2024-05-02", std::nullopt);
  add_invoice("i2", "南京_陵饭店", "2024-05-02", std::nullopt);
  add_stay("s2", "x", "南京", "2024-05-02", "2024-05-03", "i1,i2", std::nullopt);
  migrate();
  EXPECT_EQ(stay_field("s2", "related_invoice_ids"), "i1,i2");
}

// Several invoices to place at once: the stays holding them are looked up
// by one read, yet each invoice must find the stays that hold it when its
// turn comes, as a read per invoice would.
TEST_F(InvoiceMigration, SeveralInvoicesFindTheirHoldersAsTheMovesLeaveThem) {
  // Newest first: i2 before i3, and so on.
  const char* ids[] = {"i1", "i2", "i3", "i4", "i5", "i6", "I7"};
  int minute = 59;
  for (const char* id : ids)
    add_invoice(id, "南京金陵饭店", "2024-05-02", "1280.00", fmt::format("2024-05-02 10:{:02}:00", minute--));
  add_stay("s-i1", "南京金陵饭店", "南京", "2024-04-01", "2024-04-02", "i1,x", std::nullopt);
  // "i3" is no whole element here until i2's removal rewrites the list.
  add_stay("s-i2", "南京金陵饭店", "南京", "2024-04-01", "2024-04-02", "i2, i3", std::nullopt);
  add_stay("s-i40", "南京金陵饭店", "南京", "2024-04-01", "2024-04-02", "i40", std::nullopt);
  add_stay("s-gone", "南京金陵饭店", "南京", "2024-04-01", "2024-04-02", "i5", std::nullopt);
  exec("UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id = 's-gone'");
  add_stay("s-i6a", "南京金陵饭店", "南京", "2024-04-01", "2024-04-02", "i6", std::nullopt);
  add_stay("s-i6b", "南京金陵饭店", "南京", "2024-04-01", "2024-04-02", "y,i6", std::nullopt);
  add_stay("s-i7", "南京金陵饭店", "南京", "2024-04-01", "2024-04-02", "i7", std::nullopt);
  migrate();
  EXPECT_EQ(stay_field("s1", "related_invoice_ids"), "i1,i2,i3,i6");
  EXPECT_EQ(stay_field("s-i1", "related_invoice_ids"), "x");
  EXPECT_NE(stay_field("s-i2", "deleted_at"), std::nullopt);  // emptied by i2 and then i3
  EXPECT_EQ(stay_field("s-i40", "related_invoice_ids"), "i40");
  EXPECT_EQ(stay_field("s-gone", "related_invoice_ids"), "i5");
  EXPECT_NE(stay_field("s-i6a", "deleted_at"), std::nullopt);
  EXPECT_EQ(stay_field("s-i6b", "related_invoice_ids"), "y");
  EXPECT_EQ(stay_field("s-i7", "related_invoice_ids"), "i7");  // ids compare with case
}

class NamelessStay : public StayTest {
 protected:
  Result<void> move(const std::string& stay_id) {
    HotelFolio f = folio("f1");
    return in_transaction([&](Connection& c) { return move_folio_from_nameless_stay(c, "f1", f, stay_id); });
  }
};

TEST_F(NamelessStay, FolioMovesToTheStayOfItsSameAmountInvoice) {
  add_folio("f1", "酒店", "2024-04-01", "2024-04-02", std::nullopt, "500");
  add_folio("f2", "杭州西湖国宾馆", "2024-04-02", "2024-04-03");
  add_invoice("i1", "杭州西湖国宾馆有限公司", "2024-04-02", "500.00");
  add_stay("src", "酒店", std::nullopt, "2024-04-01", "2024-04-02", std::nullopt, "f1");
  add_stay("dst", "西湖", "杭州", "2024-04-02", "2024-04-03", "i1", "f2");
  ASSERT_TRUE(move("src"));
  EXPECT_EQ(stay_field("dst", "related_folio_ids"), "f2,f1");
  EXPECT_EQ(stay_field("dst", "hotel_name_cn"), "杭州西湖国宾馆");
  EXPECT_EQ(stay_field("dst", "stay_start_date"), "2024-04-01");
  EXPECT_NE(stay_field("src", "deleted_at"), std::nullopt);
  EXPECT_EQ(stay_field("src", "related_folio_ids"), std::nullopt);
}

TEST_F(NamelessStay, WithoutAnotherHolderTheStayTakesTheInvoiceName) {
  add_folio("f1", "酒店", "2024-04-01", "2024-04-02", std::nullopt, "500");
  add_invoice("i1", "杭州西湖国宾馆有限公司", "2024-04-02", "500.00");
  add_stay("src", "酒店", " ", "2024-04-01", "2024-04-02", "i1", "f1");
  add_stay("named", "上海外滩某某酒店", "上海", "2024-04-01", "2024-04-02", std::nullopt, "f1");
  ASSERT_TRUE(move("src"));
  EXPECT_EQ(stay_field("src", "hotel_name_cn"), "杭州西湖国宾馆");
  EXPECT_EQ(stay_field("src", "city_name"), "杭州");
  EXPECT_EQ(stay_field("src", "related_folio_ids"), "f1");
  // A stay with a name and a city is left alone.
  ASSERT_TRUE(move("named"));
  EXPECT_EQ(stay_field("named", "hotel_name_cn"), "上海外滩某某酒店");
  auto missing = move("nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "住宿不存在: nowhere");
}

}  // namespace
}  // namespace kvr::hotel_stay::test
