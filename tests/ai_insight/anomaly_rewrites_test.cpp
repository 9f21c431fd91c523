// The faster forms of four rules against the plain statements they replace,
// on rows where the two could part: tickets that tie on a day, the same
// ticket twice, amounts within a cent of two others, values that are not
// plain text or numbers, and id lists with blanks, empty items and commas at
// either end. Both forms must give the same rows in the same order.
#include "ai/plan/anomaly_engine.h"
#include "ai/plan/anomaly_rules.h"
#include "anomaly_fixture.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

namespace kvr::test {
namespace {

// Both ends are inclusive. The statements compare dates as text, which works because the form is
// year, month, day with leading zeros.
constexpr const char* kStart = "2024-03-01";
constexpr const char* kEnd = "2024-03-31";

// Every column of every row, as text, in statement order.
std::vector<std::string> rows_of(util::sqlite::Connection& conn, const std::string& sql,
                                 const std::string& end = kEnd) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  // The start date is fixed as ?1; only the end, ?2, can be moved by the caller.
  if (!st || !st->bind_all(std::string(kStart), end)) return out;
  for (;;) {
    auto has = st->step();
    EXPECT_TRUE(has) << has.error();
    if (!has || !*has) return out;
    std::string row;
    // Each column is followed by a bar, the last one too, so callers strip or split on that
    // trailing bar. A NULL prints as the word NULL to keep its place in the row.
    for (int c = 0; c < st->column_count(); ++c) row += st->column_text(c).value_or("NULL") + "|";
    out.push_back(row);
  }
}

// One string for each finding, its ticket ids joined by commas, in the order in which the rule
// reported them.
std::vector<std::string> ids_of(const ai::plan::Findings& found) {
  std::vector<std::string> out;
  EXPECT_TRUE(found) << found.error().text();
  if (found)
    for (const auto& f : *found) out.push_back(fmt::format("{}", fmt::join(f.ticket_ids, ",")));
  return out;
}

class AnomalyRewriteTest : public AnomalyDbTest {};

TEST_F(AnomalyRewriteTest, LegacyDuplicatesMatchTheSelfJoin) {
  // The self-join as it was; its pairs grouped the same way.
  auto by_join = [&] {
    // The key is the line type, the exact amount of the pair's first ticket and the date. Being a
    // sorted map it also fixes the order of the groups, which the comparison at the end checks.
    std::map<std::tuple<std::string, double, std::string>, std::vector<std::string>> groups;
    // The strict comparison of ids lists each pair once and keeps a ticket with two rows from
    // pairing with itself. A NULL amount makes the difference NULL, so ticket e joins nothing.
    auto st = conn().prepare(R"SQL(
        SELECT tf1.ticket_record_id, tf2.ticket_record_id, tf1.line_type, tf1.amount, tf1.biz_start_date
        FROM dwd_ticket_fact tf1
        JOIN dwd_ticket_fact tf2 ON tf1.line_type = tf2.line_type AND ABS(tf1.amount - tf2.amount) < 0.01
            AND tf1.biz_start_date = tf2.biz_start_date AND tf1.ticket_record_id < tf2.ticket_record_id
        WHERE tf1.biz_start_date >= ?1 AND tf1.biz_start_date <= ?2)SQL");
    EXPECT_TRUE(st && st->bind_all(std::string(kStart), std::string(kEnd)));
    while (auto has = st->step()) {
      if (!*has) break;
      // Column 3 is the amount of the pair's first ticket. A text amount there cannot be a numeric
      // key and drops the pair, but the second ticket's amount may still be text.
      if (st->column_type(3) != SQLITE_FLOAT && st->column_type(3) != SQLITE_INTEGER) continue;
      auto& ids = groups[{*st->column_text(2), *st->column_double(3), *st->column_text(4)}];
      // Adds both tickets of the pair unless already listed, so ids stay in the order in which the
      // pairs first brought them.
      for (int c : {0, 1})
        if (std::find(ids.begin(), ids.end(), *st->column_text(c)) == ids.end()) ids.push_back(*st->column_text(c));
    }
    std::vector<std::string> out;
    for (auto& [key, ids] : groups)
      if (ids.size() >= 2) out.push_back(fmt::format("{}", fmt::join(ids, ",")));
    return out;
  };
  auto by_rule = [&] {
    auto groups = ai::plan::find_legacy_duplicate_groups(conn(), kStart, kEnd);
    EXPECT_TRUE(groups) << groups.error().text();
    std::vector<std::string> out;
    for (const auto& g : *groups) {
      EXPECT_EQ(g.description, fmt::format("可能的重复票据（{}张）", g.ticket_ids.size()));
      out.push_back(fmt::format("{}", fmt::join(g.ticket_ids, ",")));
    }
    return out;
  };
  // 10.00, 10.005 and 10.00 again: the second ticket is near both, its
  // group keyed by its own amount.
  fact({"a", "dining_invoice", "2024-03-01", 10.0});
  fact({"c", "dining_invoice", "2024-03-01", 10.005});
  fact({"b", "dining_invoice", "2024-03-01", 10.0});
  // Within a cent of c's 10.005 but not of 10.00, so d lands only in the group that c keys with
  // 10.005, while a, b and c form the group at 10.00.
  fact({"d", "dining_invoice", "2024-03-01", 10.012});
  fact({"c", "dining_invoice", "2024-03-01", 10.0});  // the same ticket twice
  fact({"e", "dining_invoice", "2024-03-01", std::nullopt});
  fact({"f", "toll_invoice", "2024-03-01", 10.0});
  fact({"g", "toll_invoice", "2024-03-01", 10.0});
  fact({"h", "toll_invoice", "2024-03-02", 10.0});
  fact({"x", "flight", "2024-02-29", 500.0});  // before the range
  fact({"y", "flight", "2024-02-29", 500.0});
  // Ids fall from m5 to m0 as the rows go in, so insertion order runs against id order. The
  // amounts alternate between 100.0 and 100.004, all within a cent, and still give two groups: m0
  // keys one at 100.004 with all six tickets, and m1 keys one at 100.0 with m1 to m5.
  for (int i = 0; i < 6; ++i) fact({fmt::format("m{}", 5 - i), "train", "2024-03-05", 100.0 + (i % 2) * 0.004});
  const auto plain = by_join();
  // Guards against two empty lists agreeing. The rows above give five groups: two of dining, one
  // of toll and two of train.
  ASSERT_GE(plain.size(), 4u);
  EXPECT_EQ(by_rule(), plain);

  // An amount stored as text takes the statement's path, with its arithmetic.
  exec("UPDATE dwd_ticket_fact SET amount = '10.001x' WHERE ticket_record_id = 'g'");
  // In SQLite arithmetic '10.001x' counts as 10.001, so g stays within a cent of f, and f, the
  // lower id, keys the group with its numeric 10.0. 'n/a' counts as 0, and h has no partner on its
  // day anyway.
  exec("UPDATE dwd_ticket_fact SET amount = 'n/a' WHERE ticket_record_id = 'h'");
  EXPECT_EQ(by_rule(), by_join());
}

TEST_F(AnomalyRewriteTest, DuplicateInvoicesMatchTheScanOfEveryInvoice) {
  // Stacks the invoices of three tables and groups them by code number. Counting distinct tickets
  // keeps one ticket with two facts from passing as a duplicate, though GROUP_CONCAT still names
  // it once for each fact.
  std::string every_invoice = "SELECT invoice_code_number, GROUP_CONCAT(ticket_record_id) AS ids, "
                              "COUNT(DISTINCT ticket_record_id) AS cnt FROM (SELECT ticket_record_id, "
                              "invoice_code_number, biz_date FROM (";
  int part = 0;
  for (const char* table : {"hotel_invoices", "dining_invoices", "ride_hailing_invoices"})
    every_invoice += fmt::format(
        "{} SELECT x.ticket_record_id, x.invoice_code_number, tf.biz_start_date AS biz_date FROM {} x "
        "CROSS JOIN dwd_ticket_fact tf ON tf.ticket_record_id = x.ticket_record_id WHERE x.deleted_at IS NULL "
        "AND x.invoice_code_number IS NOT NULL AND x.invoice_code_number != '' AND x.invoice_code_number != '_'",
        part++ ? "UNION ALL" : "", table);
  every_invoice += ") WHERE biz_date >= ?1 AND biz_date <= ?2) GROUP BY invoice_code_number HAVING cnt > 1";
  // Codes shared across all three tables, with a deleted copy, with one
  // holder outside the range, and held once; tickets with two facts.
  struct Invoice {
    const char *table, *ticket, *code;
    bool deleted;
    const char* date;
  };
  // A has three live holders in range and E has two, so these are reported. B loses its dining
  // copy to deletion, C its ride invoice to the April date, and D was held once from the start.
  for (const Invoice& i : {Invoice{"ride_hailing_invoices", "r1", "A", false, "2024-03-02"},
                           Invoice{"dining_invoices", "d1", "A", false, "2024-03-03"},
                           Invoice{"hotel_invoices", "h1", "A", false, "2024-03-04"},
                           Invoice{"dining_invoices", "d2", "B", true, "2024-03-05"},
                           Invoice{"hotel_invoices", "h2", "B", false, "2024-03-05"},
                           Invoice{"ride_hailing_invoices", "r2", "C", false, "2024-04-05"},
                           Invoice{"hotel_invoices", "h3", "C", false, "2024-03-06"},
                           Invoice{"dining_invoices", "d3", "D", false, "2024-03-07"},
                           Invoice{"hotel_invoices", "h4", "E", false, "2024-03-08"},
                           Invoice{"ride_hailing_invoices", "r3", "E", false, "2024-03-08"}}) {
    ticket(i.ticket, "其他票据");
    // The number is the same for all of them, so the code alone tells the invoices apart.
    code_invoice(i.table, i.ticket, i.code, "N", i.deleted);
    fact({i.ticket, "x", i.date, 1.0});
  }
  // A second fact in range for h4: the plain statement lists h4 twice under E while its count
  // stays at 2, and the rule's ticket ids have to repeat it likewise.
  fact({"h4", "x", "2024-03-09", 1.0});
  auto want = rows_of(conn(), every_invoice);
  ASSERT_EQ(want.size(), 2u);
  std::vector<std::string> have;
  // This rule is reached through the whole scan, so its findings are picked out by rule id below.
  auto scan = ai::plan::run_anomaly_scan(conn(), kStart, kEnd);
  ASSERT_TRUE(scan) << scan.error().text();
  for (const auto& f : scan->findings)
    if (f.rule_id == "duplicate_invoice") have.push_back(fmt::format("{}", fmt::join(f.ticket_ids, ",")));
  std::vector<std::string> plain;
  // Cuts the middle column out of "code|ids|count|". For "K|a,b|2|" the first bar is at 1 and the
  // last but one at 5, which leaves the three characters "a,b".
  for (const auto& row : want) plain.push_back(row.substr(row.find('|') + 1, row.rfind('|', row.size() - 2) - row.find('|') - 1));
  EXPECT_EQ(have, plain);
}

TEST_F(AnomalyRewriteTest, LegacyDateGapsMatchTheWindowOverEveryTicket) {
  // LAG sets each ticket beside the one before it by date and then id, so a gap runs from the last
  // ticket of one day to the first of the next day that has any. The final sort is by gap length
  // alone, and the order of equal gaps is part of what the rule must match.
  const std::string window = fmt::format(R"SQL(
        WITH ordered_tickets AS (
            SELECT ticket_record_id, line_type, biz_start_date AS ticket_date, origin_city, dest_city,
                   LAG(ticket_record_id) OVER (ORDER BY biz_start_date, ticket_record_id) AS prev_ticket_id,
                   LAG(line_type) OVER (ORDER BY biz_start_date, ticket_record_id) AS prev_line_type,
                   LAG(biz_start_date) OVER (ORDER BY biz_start_date, ticket_record_id) AS prev_date,
                   LAG(origin_city) OVER (ORDER BY biz_start_date, ticket_record_id) AS prev_origin,
                   LAG(dest_city) OVER (ORDER BY biz_start_date, ticket_record_id) AS prev_dest,
                   LAG(amount) OVER (ORDER BY biz_start_date, ticket_record_id) AS prev_amount,
                   amount AS curr_amount
            FROM dwd_ticket_fact
            WHERE biz_start_date >= ?1 AND biz_start_date <= ?2
              AND line_type IN ('flight', 'train', 'hotel_invoice')
              {})
        SELECT prev_ticket_id, ticket_record_id, prev_date, ticket_date,
               CAST((julianday(ticket_date) - julianday(prev_date)) AS INTEGER) AS gap_days,
               prev_line_type, line_type, prev_origin, prev_dest, origin_city, dest_city, prev_amount, curr_amount
        FROM ordered_tickets
        WHERE prev_date IS NOT NULL AND CAST((julianday(ticket_date) - julianday(prev_date)) AS INTEGER) > 7
        ORDER BY gap_days DESC LIMIT 20)SQL",
                                         ai::plan::anomaly_detail::refund_filter(conn()));
  auto by_rule = [&](const std::string& end) {
    auto gaps = ai::plan::find_legacy_date_gaps(conn(), kStart, end);
    EXPECT_TRUE(gaps) << gaps.error().text();
    std::vector<std::string> out;
    auto t = [](const std::optional<std::string>& v) { return v.value_or("NULL"); };
    auto n = [](const std::optional<double>& v) { return v ? fmt::format("{}", *v) : std::string("NULL"); };
    // Writes the thirteen fields in the column order of the window statement, each with a bar
    // after it, so that the strings can be compared directly.
    for (const auto& g : *gaps)
      out.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|", t(g.before_ticket_id), t(g.after_ticket_id),
                                g.before_date, g.after_date, g.gap_days, t(g.before_line_type), t(g.after_line_type),
                                t(g.before_origin_city), t(g.before_dest_city), t(g.after_origin_city),
                                t(g.after_dest_city), n(g.before_amount), n(g.after_amount)));
    return out;
  };
  auto plain = [&](const std::string& end) {
    auto rows = rows_of(conn(), window, end);
    for (auto& r : rows) {  // amounts as the rule writes them
      std::vector<std::string> cols;
      // Relies on the bar that rows_of puts after the last column; without it the current amount
      // would be lost.
      for (std::size_t from = 0, bar; (bar = r.find('|', from)) != std::string::npos; from = bar + 1)
        cols.push_back(r.substr(from, bar - from));
      // Counted from 0, these are the previous and the current amount. Reading them back as
      // doubles and printing them with fmt gives both sides the same form, whatever way SQLite
      // writes a whole number as text.
      for (std::size_t c : {11u, 12u})
        if (cols[c] != "NULL") cols[c] = fmt::format("{}", std::stod(cols[c]));
      r.clear();
      for (const auto& c : cols) r += c + "|";
    }
    return rows;
  };
  // Several tickets a day on either side of each gap, one ticket twice on a
  // day that closes a gap, a refunded train as the last of a day, a day
  // that is not a date, and more equal gaps than the twenty kept.
  fact({"k2", "train", "2024-03-01", 10.0, "北京", "上海"});
  fact({"k1", "hotel_invoice", "2024-03-01", 20.0, {}, "上海"});
  fact({"k9", "train", "2024-03-01", 30.0, "上海", "北京", {}, {}, {}, "退票"});
  // Not one of the three line types the window reads, so it must not become the near side of the
  // gap that ends on 10 March.
  fact({"k3", "dining_invoice", "2024-03-02", 5.0});
  fact({"k5", "flight", "2024-03-10", 900.0, "上海", "广州"});
  // Goes in after k5 but sorts before it, so k4 closes the gap from 1 March and k5 opens the next
  // one.
  fact({"k4", "flight", "2024-03-10", 800.0, "北京", "广州"});
  fact({"k4", "hotel_invoice", "2024-03-10", 300.0, {}, "广州"});
  // As text this sorts after 2024-03-19 and before 2024-03-28. julianday gives NULL for it, so
  // neither gap beside it is over 7, and the nine days from k7 to k8 go unreported because k6
  // stands between them.
  fact({"k6", "hotel_invoice", "2024-03-1x", 300.0, {}, "广州"});
  fact({"k7", "train", "2024-03-19", 60.0, "广州", "深圳"});
  fact({"k8", "train", "2024-03-28", 60.0, "深圳", "北京"});
  const auto few = plain(kEnd);
  ASSERT_FALSE(few.empty());
  EXPECT_EQ(by_rule(kEnd), few);

  // Three days a month, the 1st, 10th and 19th, from April to November. Inside a month the gaps
  // are 9 days and from the 19th to the next 1st they are 12 or 13, so the limit of twenty keeps
  // the seven long ones and cuts among the equal nines. Ids fall as dates rise, which shows up any
  // sort by id alone.
  for (int i = 0; i < 24; ++i) {
    const auto day = fmt::format("2024-{:02}-{:02}", 4 + i / 3, 1 + (i % 3) * 9);
    fact({fmt::format("z{:02}", 30 - i), "train", day, 50.0 + i, "甲", "乙"});
    fact({fmt::format("z{:02}b", 30 - i), "flight", day, 70.0, "乙", "甲"});
  }
  const auto many = plain("2024-12-31");
  // Makes sure the limit was reached, since the choice among equal gaps matters only then.
  ASSERT_EQ(many.size(), 20u);
  EXPECT_EQ(by_rule("2024-12-31"), many);
}

TEST_F(AnomalyRewriteTest, HotelInvoicesWithoutFolioMatchTheFullListSplit) {
  // Each list starts with a comma added and a NULL item, and every step cuts off the text before
  // the first comma: "i02,i03" gives NULL, i02, i03. Items are not trimmed. The NULL start items
  // must be left out of paired_invoices, because NOT IN against a set holding a NULL is never true
  // and would report no invoice that has an id.
  const std::string full_split = R"SQL(
        WITH RECURSIVE
        stay_items(stay_id, kind, item, rest) AS (
            SELECT rowid, 'folio', NULL, related_folio_ids || ','
            FROM hotel_stays WHERE deleted_at IS NULL AND related_folio_ids IS NOT NULL
            UNION ALL
            SELECT rowid, 'invoice', NULL, related_invoice_ids || ','
            FROM hotel_stays WHERE deleted_at IS NULL AND related_invoice_ids IS NOT NULL
            UNION ALL
            SELECT stay_id, kind, substr(rest, 1, instr(rest, ',') - 1), substr(rest, instr(rest, ',') + 1)
            FROM stay_items WHERE rest != ''
        ),
        stays_with_folio AS (
            SELECT DISTINCT si.stay_id FROM stay_items si
            JOIN hotel_folios hf ON hf.folio_id = si.item AND hf.deleted_at IS NULL
            WHERE si.kind = 'folio' AND si.item IS NOT NULL
        ),
        paired_invoices AS (
            SELECT si.item FROM stay_items si
            WHERE si.kind = 'invoice' AND si.item IS NOT NULL
              AND si.stay_id IN (SELECT stay_id FROM stays_with_folio)
        )
        SELECT hi.ticket_record_id
        FROM hotel_invoices hi
        CROSS JOIN dwd_ticket_fact tf ON tf.ticket_record_id = hi.ticket_record_id
        WHERE hi.deleted_at IS NULL AND tf.biz_start_date >= ?1 AND tf.biz_start_date <= ?2
          AND NOT EXISTS (SELECT 1 FROM hotel_folios hf
                          WHERE hf.ticket_record_id = hi.ticket_record_id AND hf.deleted_at IS NULL)
          AND (hi.invoice_id IS NULL OR hi.invoice_id NOT IN (SELECT item FROM paired_invoices))
        ORDER BY tf.biz_start_date DESC)SQL";
  struct Stay {
    std::optional<std::string> invoices, folios;
    bool deleted;
  };
  const std::vector<Stay> stays = {
      {"i01", "f01", false},          {"i02,i03", "fx,f02", false}, {"i04, i05", "f03", false},
      {"i06,", ",f04", false},        {",i07", "", false},          {"", "f05", false},
      {std::nullopt, "f06", false},   {"i08", std::nullopt, false}, {"i09", "f07", true},
      {"i10,i10", "f08, f09", false}, {"1011", "1012", false},      {"i11", "f10,", false},
  };
  int n = 0;
  // Stays are numbered from s01 in table order. In the third, "i04, i05" splits into i04 and i05
  // with a leading blank, so the stay covers i04 but not i05.
  for (const auto& s : stays) hotel_stay(fmt::format("s{:02}", ++n), s.invoices, s.folios, s.deleted);
  for (int f = 1; f <= 10; ++f) {
    const auto id = fmt::format("hf{:02}", f);
    ticket(id, "酒店水单");
    // Folio 9 is stored with the same leading blank that "f08, f09" leaves on its second item, so
    // it matches only if items are not trimmed. As f08 is deleted, i10 is paired through this one
    // alone.
    hotel_folio(id, f == 9 ? " f09" : fmt::format("f{:02}", f), "100", /*deleted=*/f == 8);
  }
  ticket("hf-n", "酒店水单");
  hotel_folio("hf-n", "1012", "100");
  // The last entry stands for an invoice that no stay lists; it is stored under the id i-none.
  const char* invoices[] = {"i01", "i02", "i03", "i04", "i05", "i06", "i07", "i08", "i09", "i10", "i11", "1011", ""};
  int day = 0;
  for (const char* invoice : invoices) {
    // Invoice and folio tickets never share an id, so the check for a folio on the same ticket
    // decides nothing here and pairing rests on the stay lists.
    const auto id = fmt::format("hi-{}", day);
    ticket(id, "酒店发票");
    hotel_invoice(id, *invoice ? invoice : "i-none", "100");
    // The day is raised only here, after the ticket id was made from it. Thirteen invoices fall on
    // four dates, and as the statement sorts by date alone, the rule must also order the ties
    // alike.
    fact({id, "hotel_invoice", fmt::format("2024-03-{:02}", 1 + (day++ % 4)), 100.0});  // dates tie
  }
  auto want = rows_of(conn(), full_split);
  for (auto& r : want) r.pop_back();  // the trailing bar
  // Without a live folio through their stays are i05, i07, i08, i09 and i-none.
  ASSERT_GE(want.size(), 4u);
  auto got = ai::plan::find_hotel_invoices_without_folio(conn(), kStart, kEnd);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, want);
}

TEST_F(AnomalyRewriteTest, UnpairedRideDocumentsMatchTheFullListSplit) {
  // The full split of the trip lists, for either side.
  // `dated` picks the range's own rows: invoices by their fact rows,
  // itineraries (which have none) by their own trip dates.
  auto full_split = [](const char* own_table, const char* own_alias, const char* own_id, const char* other_table,
                       const char* other_id, const char* own_list, const char* other_list, const char* own_links,
                       const char* other_links, const char* dated) {
    // Arguments are placed by number because most are used several times. The dated part has to
    // open the WHERE clause, as the text after it goes on with AND. A document counts as paired by
    // a counterpart on its own ticket, through a trip's lists or through the link tables.
    return fmt::format(R"SQL(
        WITH RECURSIVE trip_items(trip_row, kind, item, rest) AS (
            SELECT rowid, 'own', NULL, COALESCE({5}, '') || ',' FROM ride_hailing_trips WHERE deleted_at IS NULL
            UNION ALL
            SELECT rowid, 'other', NULL, COALESCE({6}, '') || ',' FROM ride_hailing_trips WHERE deleted_at IS NULL
            UNION ALL
            SELECT trip_row, kind, substr(rest, 1, instr(rest, ',') - 1), substr(rest, instr(rest, ',') + 1)
            FROM trip_items WHERE rest != ''
        ),
        trips_with_other AS (
            SELECT DISTINCT ti.trip_row FROM trip_items ti
            JOIN {3} o2 ON o2.{4} = ti.item AND o2.deleted_at IS NULL
            WHERE ti.kind = 'other' AND ti.item IS NOT NULL
        ),
        paired_by_trip AS (
            SELECT ti.item FROM trip_items ti
            WHERE ti.kind = 'own' AND ti.item IS NOT NULL
              AND ti.trip_row IN (SELECT trip_row FROM trips_with_other)
        )
        SELECT {1}.ticket_record_id
        FROM {0} {1}
        {9}
          AND NOT (EXISTS (SELECT 1 FROM {3} o WHERE o.ticket_record_id = {1}.ticket_record_id AND o.deleted_at IS NULL)
               OR ({1}.{2} IS NOT NULL AND {1}.{2} IN (SELECT item FROM paired_by_trip))
               OR EXISTS (SELECT 1 FROM {7} l1
                          INNER JOIN ride_hailing_trips rt ON rt.trip_id = l1.trip_id AND rt.deleted_at IS NULL
                          INNER JOIN {8} l2 ON l2.trip_id = l1.trip_id
                          INNER JOIN {3} o3 ON o3.{4} = l2.{4} AND o3.deleted_at IS NULL
                          WHERE l1.{2} = {1}.{2})))SQL",
                       own_table, own_alias, own_id, other_table, other_id, own_list, other_list, own_links,
                       other_links, dated);
  };
  struct Trip {
    const char *id, *invoices, *itineraries;
    bool deleted;
  };
  // These lists repeat the odd forms of the hotel stays. T3 covers inv-d but not inv-e, which
  // keeps its blank; T6 is held up by it-e, since it-x is deleted; T7 is deleted and pairs
  // nothing; T8 reaches it-y but not it-g.
  for (const Trip& t : {Trip{"T1", "inv-a", "it-a", false}, Trip{"T2", "inv-b,inv-c", ",it-b", false},
                        Trip{"T3", "inv-d, inv-e", "it-c", false}, Trip{"T4", "", "it-d", false},
                        Trip{"T5", "inv-f", "", false}, Trip{"T6", "inv-g,", "it-e,it-x", false},
                        Trip{"T7", "inv-h", "it-f", true}, Trip{"T8", "inv-i,inv-i", "it-y, it-g", false}})
    ride_trip(t.id, t.invoices, t.itineraries, t.deleted);
  // The NULL list turns into one empty item through COALESCE. That item equals the empty itinerary
  // id inserted below, so T5 has a live counterpart and inv-f counts as paired.
  exec("UPDATE ride_hailing_trips SET related_itinerary_ids = NULL WHERE trip_id = 'T5'");
  int day = 0;
  for (const char* inv : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}) {
    const auto ticket_id = fmt::format("ri-{}", inv);
    ticket(ticket_id, "网约车发票");
    code_invoice("ride_hailing_invoices", ticket_id, "C", inv);  // invoice id "inv-" + ticket id
    // code_invoice made the id from the ticket, inv-ri-a for example, but the trip lists say
    // inv-a.
    exec(fmt::format("UPDATE ride_hailing_invoices SET invoice_id = 'inv-{0}' WHERE ticket_record_id = '{1}'", inv,
                     ticket_id));
    // Dates run through the first three days of March, so neighbouring invoices are not in date
    // order.
    fact({ticket_id, "ride_hailing_invoice", fmt::format("2024-03-{:02}", 1 + day++ % 3), 20.0});
  }
  for (const char* it : {"a", "b", "c", "d", "e", "f", "g", "x", "y", "z", ""}) {
    const auto ticket_id = fmt::format("rt-{}", it);
    ticket(ticket_id, "网约车行程单");
    // The last name is empty and gives an itinerary whose id is the empty string, which the empty
    // items of the lists then match.
    ride_itinerary(ticket_id, *it ? fmt::format("it-{}", it) : "", std::nullopt, /*deleted=*/std::string(it) == "x",
                   fmt::format("2024-03-{:02}", 1 + day++ % 3));
  }
  // Itineraries dated outside the range, or not at all, are never reported.
  ticket("rt-late", "网约车行程单");
  // One day past the end of the range.
  ride_itinerary("rt-late", "it-late", std::nullopt, false, "2024-04-01");
  ticket("rt-undated", "网约车行程单");
  // Its start date is NULL, so the comparison with the range is not true and the row drops out.
  ride_itinerary("rt-undated", "it-undated");
  // inv-j and it-z stand in no trip list, so they are paired only through these link rows of T4.
  exec("INSERT INTO trip_invoice_links VALUES ('T4', 'inv-j'); INSERT INTO trip_itinerary_links VALUES ('T4', 'it-z')");

  // The statement returns one column, so without its trailing bar a row is just the ticket id.
  // That equals a finding from ids_of only if the finding names a single ticket.
  auto plain_ids = [&](const std::string& sql) {
    auto rows = rows_of(conn(), sql);
    for (auto& r : rows) r.pop_back();
    return rows;
  };
  // Invoices are the own side here and itineraries the other; the second call swaps the tables,
  // lists and links.
  const auto invoices =
      plain_ids(full_split("ride_hailing_invoices", "ri", "invoice_id", "ride_hailing_itineraries", "itinerary_id",
                           "related_invoice_ids", "related_itinerary_ids", "trip_invoice_links", "trip_itinerary_links",
                           "CROSS JOIN dwd_ticket_fact tf ON tf.ticket_record_id = ri.ticket_record_id WHERE "
                           "ri.deleted_at IS NULL AND tf.biz_start_date >= ?1 AND tf.biz_start_date <= ?2"));
  // An itinerary is in range when its trip overlaps it: the start is not after ?2 and the end, or
  // the start where no end is stored, is not before ?1.
  const auto itineraries =
      plain_ids(full_split("ride_hailing_itineraries", "rhi", "itinerary_id", "ride_hailing_invoices", "invoice_id",
                           "related_itinerary_ids", "related_invoice_ids", "trip_itinerary_links", "trip_invoice_links",
                           "WHERE rhi.deleted_at IS NULL AND rhi.trip_start_date <= ?2 AND "
                           "COALESCE(rhi.trip_end_date, rhi.trip_start_date) >= ?1"));
  ASSERT_FALSE(invoices.empty());
  ASSERT_FALSE(itineraries.empty());
  // Neither plain statement has an ORDER BY, so the rules are held to the order in which those
  // statements return their rows.
  EXPECT_EQ(ids_of(ai::plan::find_ride_invoices_without_itinerary(conn(), kStart, kEnd)), invoices);
  EXPECT_EQ(ids_of(ai::plan::find_ride_itineraries_without_invoice(conn(), kStart, kEnd)), itineraries);
}

}  // namespace
}  // namespace kvr::test
