/*
 * Finds the hotel stay a folio belongs to and writes the link, or creates a stay when none fits.
 * link_folio_to_stay drives the work: it tries the matching rules from the strongest evidence to
 * the weakest, and the first rule that yields a stay decides. A stay that already lists the folio
 * is merged and refreshed, while a newly found one goes through attach_folio_to_stay. Both of
 * these end by moving matching invoices over and deriving dates and names from the stay's folios.
 * Several writes follow one another on the same connection and no transaction is opened here, so a
 * returned error can leave earlier writes behind unless the caller rolls back.
 */
#include "hotel_stay/folio_linking.h"

#include "archive_record_service/hotel_stays.h"
#include "city_mapping/hotel_name.h"
#include "db/stay_list_sql.h"
#include "hotel_stay/invoice_migration.h"
#include "hotel_stay/member_lists.h"
#include "hotel_stay/stay_matching.h"
#include "hotel_stay/stay_repository.h"
#include "hotel_stay/stay_text.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kvr::hotel_stay {

namespace {

constexpr std::string_view kTag = "[住宿关联-水单]";
constexpr std::string_view kAmountTag = "[find_stays_by_amount_and_date_for_folio]";

// Lines are only built while a logger is installed.
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  // Only the formatting is deferred: argument expressions such as text_of(...) still run at the
  // call site. The lambda holds references to the arguments, so it must not outlive this call.
  logger::log_lazy(logger::Level::Info,
                   [&] { return fmt::format("{} {}", kTag, fmt::format(f, std::forward<Args>(args)...)); });
}
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  logger::log_lazy(logger::Level::Warn,
                   [&] { return fmt::format("{} {}", kTag, fmt::format(f, std::forward<Args>(args)...)); });
}
template <class... Args>
void amount_info(fmt::format_string<Args...> f, Args&&... args) {
  logger::log_lazy(logger::Level::Info,
                   [&] { return fmt::format("{} {}", kAmountTag, fmt::format(f, std::forward<Args>(args)...)); });
}

// NULL and the empty string both come out as "", so the tests here treat a missing column and a
// blank one alike.
std::string text_of(const std::optional<std::string>& v) { return v.value_or(std::string()); }

// Live stays listing the folio as a whole element, oldest first.
Result<std::vector<HotelStay>> stays_listing_folio(Connection& conn, std::string_view folio_id) {
  auto st = conn.prepare(
      "SELECT * FROM hotel_stays WHERE deleted_at IS NULL AND related_folio_ids IS NOT NULL "
      "AND instr(related_folio_ids, ?1) > 0 ORDER BY created_at ASC");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, folio_id); !b) return std::unexpected(b.error());
  auto stays = collect_stays(*st);
  if (!stays) return stays;
  // instr also passes a list in which the id is only part of a longer one, such as F1 inside F12;
  // comparing whole elements drops those.
  std::erase_if(*stays, [&](const HotelStay& s) { return !id_list_contains(s.related_folio_ids, folio_id); });
  return stays;
}

// Keeps the order of `into` and adds new ids at its end. Each id is checked against the growing
// vector, so one that is repeated within `list` is added once too.
void append_missing(std::vector<std::string>& into, const std::optional<std::string>& list) {
  for (auto& id : split_id_list(list))
    if (std::find(into.begin(), into.end(), id) == into.end()) into.push_back(std::move(id));
}

// Several stays list the folio: the earliest survives and takes over the
// members of the others, which are soft-deleted.
Result<HotelStay> merge_duplicate_stays(Connection& conn, std::vector<HotelStay>& stays) {
  warn("发现水单关联了 {} 个住宿记录，将进行去重处理", stays.size());
  // The front is the earliest stay only because stays_listing_folio sorts by created_at; a list in
  // table order could keep another one. The vector must not be empty, and the caller comes here
  // only with two or more stays.
  HotelStay survivor = stays.front();
  std::string survivor_id = text_of(survivor.stay_id);
  auto invoices = split_id_list(survivor.related_invoice_ids);
  auto folios = split_id_list(survivor.related_folio_ids);
  for (size_t i = 1; i < stays.size(); ++i) {
    append_missing(invoices, stays[i].related_invoice_ids);
    append_missing(folios, stays[i].related_folio_ids);
  }
  auto new_invoices = join_id_list(invoices);
  auto new_folios = join_id_list(folios);
  // The joined lists are compared with the stored text, so a survivor that gains nothing from the
  // others is normally not written.
  if (new_invoices != survivor.related_invoice_ids || new_folios != survivor.related_folio_ids) {
    // The members move first, so none is left without a stay.
    if (auto r = update_relations(conn, survivor_id, new_invoices, new_folios); !r)
      return std::unexpected(fmt::format("合并重复住宿成员失败: {}", r.error()));
    // The copy is brought in line with the row by hand, because the caller goes on with the
    // returned stay and refresh_listing_stay reads its folio list.
    survivor.related_invoice_ids = new_invoices;
    survivor.related_folio_ids = new_folios;
  }
  // Starts at 1 so that the survivor is left out. An error here returns after the members have
  // moved, with some duplicates possibly still live.
  for (size_t i = 1; i < stays.size(); ++i) {
    std::string id = text_of(stays[i].stay_id);
    info("删除重复住宿[{}]: stay_id={}", i, id);
    if (auto r = soft_delete_stay(conn, id); !r) return std::unexpected(fmt::format("删除重复住宿失败: {}", r.error()));
  }
  info("✅ 保留最早创建的住宿: stay_id={}", survivor_id);
  return survivor;
}

// Refreshes the stay that already lists the folio: fills a missing date or
// city, replaces a generic name, then dates, name back-fill and repairs.
Result<void> refresh_listing_stay(Connection& conn, std::string_view folio_id, const HotelFolio& folio,
                                  const HotelStay& s, const std::string& normalized, const std::string& city,
                                  const std::string& check_in, const std::string& check_out) {
  std::string sid = text_of(s.stay_id);
  info("水单已被关联到住宿: stay_id={}, 更新住宿信息", sid);
  // Each assignment holds exactly one placeholder and is pushed together with its value, so the
  // positions match when binding; a new column must keep that pairing. The SQL is built from
  // literals only, and the folio's text goes in through bind.
  std::vector<std::string> assignments;
  std::vector<std::string> values;
  // A name is replaced only when it is generic, while dates and city below are filled only when
  // blank. What the stay already knows is therefore not overwritten by this UPDATE.
  if (city_mapping::is_generic_hotel_name(s.hotel_name_cn) && !normalized.empty()) {
    assignments.push_back("hotel_name_cn = ?");
    values.push_back(normalized);
    info("更新住宿酒店名称: '{}'", normalized);
  }
  if (text_of(s.stay_start_date).empty() && !check_in.empty()) {
    assignments.push_back("stay_start_date = ?");
    values.push_back(check_in);
    info("更新住宿入住日期: '{}'", check_in);
  }
  if (text_of(s.stay_end_date).empty() && !check_out.empty()) {
    assignments.push_back("stay_end_date = ?");
    values.push_back(check_out);
    info("更新住宿离店日期: '{}'", check_out);
  }
  if (text_of(s.city_name).empty() && !city.empty()) {
    assignments.push_back("city_name = ?");
    values.push_back(city);
    info("更新住宿城市: '{}'", city);
  }
  if (!assignments.empty()) {
    std::string sql = "UPDATE hotel_stays SET ";
    for (size_t i = 0; i < assignments.size(); ++i) sql += (i ? ", " : "") + assignments[i];
    sql += " WHERE stay_id = ?";
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(fmt::format("更新住宿信息失败: {}", st.error()));
    int n = 0;
    for (const auto& v : values)
      if (auto b = st->bind(++n, v); !b) return std::unexpected(fmt::format("更新住宿信息失败: {}", b.error()));
    // The stay id takes the placeholder of the WHERE clause, which comes after all assignments, so
    // it has to be bound last.
    if (auto b = st->bind(++n, sid); !b) return std::unexpected(fmt::format("更新住宿信息失败: {}", b.error()));
    if (auto r = st->run(); !r) return std::unexpected(fmt::format("更新住宿信息失败: {}", r.error()));
    info("✅ 住宿信息更新完成: stay_id={}", sid);
  } else {
    info("水单已存在于住宿记录中: stay_id={}, folio_id={}", sid, folio_id);
  }
  // Runs after the UPDATE, so the recalculation and the name back-fill start from the row as just
  // written.
  if (id_list_has_entries(s.related_folio_ids)) {
    if (auto r = archive_record_service::recalculate_stay_dates_from_folios(conn, sid); !r)
      return std::unexpected(fmt::format("根据水单刷新住宿日期失败: {}", r.error()));
    if (auto r = backfill_stay_hotel_name_from_folios(conn, sid); !r) return r;
  }
  // The invoices are sought with the folio's own name and dates, not with those of the stay.
  migrate_matching_invoices(conn, sid, normalized, check_in, check_out);
  return move_folio_from_nameless_stay(conn, folio_id, folio, sid);
}

}  // namespace

// Asks without the substring test, so only whole-element matches come back and the second query is
// not run.
Result<std::vector<HotelStay>> read_stays_listing_folio(Connection& conn, std::string_view folio_id) {
  return read_stays_of_folio(conn, folio_id, false).listing;
}

// Answers two questions: which live stays list the folio as a whole element (`listing`), and which
// merely hold its id as a substring (`holding`). The second is answered only when by_substring is
// set and the first came back empty; otherwise `holding` stays nullopt, also when `listing`
// failed. Each answer carries its own error.
FolioStays read_stays_of_folio(Connection& conn, std::string_view folio_id, bool by_substring) {
  // The single-id lists equal to the id, and the other lists that hold it as
  // a piece (a piece equal to the id is a substring of the list, so instr
  // drops only lists that cannot hold it) or, with ?3, as a LIKE substring.
  // Each row says which of the two it passes; a row that cannot be read fails
  // only the answer it belongs to. The id's caseless run (?2) is a substring
  // of the id, so both tests imply it, and one search of the list for it
  // drops nearly every list; without ?3 it is bound empty, which every list
  // holds, the id alone is sought and no LIKE is matched.
  static const std::string kSql = fmt::format(
      "SELECT *, instr(related_folio_ids, ?1) > 0 AS kvr_listing, ?3 AND {} AS kvr_holding, rowid AS kvr_rowid "
      "FROM hotel_stays WHERE rowid IN ( {} UNION ALL {} ) ORDER BY rowid",
      KVR_LIST_LIKE_ID("related_folio_ids"), single_id_lists_equal_to_id(MemberList::folios, "rowid", ""),
      other_lists(MemberList::folios, "rowid",
                  "instr(related_folio_ids, ?2) > 0 AND ( instr(related_folio_ids, ?1) > 0 OR ( ?3 AND "
                  KVR_LIST_LIKE_ID("related_folio_ids") " ) )"));
  // The single-id lists holding the id as a LIKE substring.
  static const std::string kSingleSql = fmt::format(
      "SELECT *, rowid AS kvr_rowid FROM hotel_stays WHERE rowid IN ( {} ) ORDER BY rowid",
      single_id_lists(MemberList::folios, "rowid", KVR_LIST_LIKE_ID("related_folio_ids")));
  using Rows = std::vector<std::pair<std::int64_t, HotelStay>>;
  FolioStays out{std::vector<HotelStay>{}, std::nullopt};
  const std::string run = by_substring ? archive_record_service::caseless_run(folio_id) : std::string();
  auto st = conn.prepare(kSql);
  if (!st) return {std::unexpected(st.error()), std::nullopt};
  if (auto b = st->bind_all(folio_id, run, by_substring ? 1 : 0); !b)
    return {std::unexpected(b.error()), std::nullopt};
  // The added columns come last, after the stay's own, which are read by name.
  const int rowid_col = st->column_count() - 1, holding_col = rowid_col - 1, listing_col = rowid_col - 2;
  // Rows are kept with their rowid for the merge below. A row that cannot be read is remembered
  // here instead of returned at once, since it does not matter if some stay turns out to list the
  // folio.
  Result<Rows> holding = Rows{};
  while (true) {
    auto has = st->step();
    if (!has) return {std::unexpected(has.error()), std::nullopt};
    if (!*has) break;
    auto stay = archive_record_service::map_hotel_stay_row(*st);
    // The column only says that instr found the id. For F1, a longer list with the piece F12
    // passes it, fails id_list_contains and goes on to the substring test below.
    if (st->column_int64(listing_col).value_or(0) != 0 && out.listing) {
      if (!stay) {
        out.listing = std::unexpected(stay.error());
      } else if (id_list_contains(stay->related_folio_ids, folio_id)) {
        // A stay lists the folio: the substring answer is not wanted.
        out.listing->push_back(std::move(*stay));
        // The stay has been moved into the listing, so it must not reach the second push.
        continue;
      }
    }
    // An unreadable row that passes both tests comes through here as well and fails both answers.
    if (by_substring && st->column_int64(holding_col).value_or(0) != 0 && holding) {
      if (!stay) holding = std::unexpected(stay.error());
      else holding->emplace_back(st->column_int64(rowid_col).value_or(0), std::move(*stay));
    }
  }
  // Several stays listing it are rare (duplicates); their order by creation,
  // with ties as the database sorts them, comes from the listing read itself.
  if (out.listing && out.listing->size() > 1) out.listing = stays_listing_folio(conn, folio_id);
  if (!by_substring || !out.listing || !out.listing->empty()) return out;
  // Only now, with no stay listing the folio, does a remembered row error count.
  if (!holding) {
    out.holding = std::unexpected(holding.error());
    return out;
  }
  auto singles = conn.prepare(kSingleSql);
  if (!singles) {
    out.holding = std::unexpected(singles.error());
    return out;
  }
  if (auto b = singles->bind_all(folio_id, run); !b) {
    out.holding = std::unexpected(b.error());
    return out;
  }
  // Both reads are in table order; a stay in both (a single-id list equal to
  // the id) is taken once.
  std::vector<HotelStay> merged;
  // A merge of two reads sorted by rowid, which is why both queries need their ORDER BY. With
  // holding rows 2, 5, 9 and singles 5, 7: at 5 the loop takes 2 and skips its own 5, then the
  // single 5 is added; 7 follows, and the rest, 9, is added after the loop. The result is 2, 5, 7,
  // 9.
  auto other = holding->begin();
  while (true) {
    auto has = singles->step();
    if (!has) {
      out.holding = std::unexpected(has.error());
      return out;
    }
    if (!*has) break;
    auto stay = archive_record_service::map_hotel_stay_row(*singles);
    if (!stay) {
      out.holding = std::unexpected(stay.error());
      return out;
    }
    const std::int64_t rowid = singles->column_int64(singles->column_count() - 1).value_or(0);
    for (; other != holding->end() && other->first <= rowid; ++other)
      if (other->first < rowid) merged.push_back(std::move(other->second));
    merged.push_back(std::move(*stay));
  }
  for (; other != holding->end(); ++other) merged.push_back(std::move(other->second));
  out.holding = std::move(merged);
  return out;
}

// Tells whether the folio and the stay can be one visit: same known city, and dates that are
// equal, one day apart, or touching at an end. A missing city or date on either side gives false,
// so two unknown cities do not count as equal.
bool is_continuation_stay(std::string_view folio_city, std::string_view ci, std::string_view co,
                          const HotelStay& stay) {
  auto city = util::text::trim(folio_city);
  std::string stay_city = get_stay_city(stay);
  if (city.empty() || stay_city.empty() || city != stay_city) return false;
  std::string s = text_of(stay.stay_start_date), e = text_of(stay.stay_end_date);
  if (ci.empty() || co.empty() || s.empty() || e.empty()) return false;
  // Equal text is accepted before parsing, so identical dates match even if parse_normalized_date
  // cannot read them.
  if (ci == s && co == e) return true;
  auto pci = parse_normalized_date(ci), pco = parse_normalized_date(co);
  auto ps = parse_normalized_date(s), pe = parse_normalized_date(e);
  if (!pci || !pco || !ps || !pe) return false;
  // The same calendar dates written differently (a folio's "2024/05/01"
  // against a stay's normalised "2024-05-01") are the same visit.
  if (*pci == *ps && *pco == *pe) return true;
  // A gap of exactly one day is still a continuation: a folio ending on 3 May joins a stay
  // starting on 4 May (1 < 2), but not one starting on 5 May.
  if (days_between(*pco, *ps) > 0) return days_between(*pco, *ps) < 2;  // folio ends before the stay begins
  if (days_between(*pe, *pci) > 0) return days_between(*pe, *pci) < 2;  // folio begins after the stay ends
  // Here the two ranges touch or overlap, and only an overlap of at most one day at either end
  // passes. A folio of 1 to 4 May joins a stay of 3 to 8 May (4 - 3 = 1). A folio of 1 to 5 May
  // does not: its end lies 2 days past the stay's start, and its start 7 days before the stay's
  // end.
  int co_to_s = days_between(*ps, *pco), ci_to_e = days_between(*pe, *pci);
  return (co_to_s >= -1 && co_to_s <= 1) || (ci_to_e >= -1 && ci_to_e <= 1);
}

// Without a folio city the result is empty rather than unfiltered, so nothing is merged on a
// guess. A stay whose own city is unknown is dropped too.
std::vector<HotelStay> retain_same_city_stays(std::vector<HotelStay> stays, std::string_view folio_city) {
  auto city = util::text::trim(folio_city);
  if (city.empty()) {
    if (!stays.empty()) warn("水单城市为空，丢弃 {} 条候选住宿（禁止跨城合并）", stays.size());
    return {};
  }
  std::erase_if(stays, [&](const HotelStay& s) {
    std::string c = get_stay_city(s);
    return c.empty() || c != city;
  });
  return stays;
}

// Gives the stays of the folio's city that have an invoice of nearly the folio's total and dates
// that pass is_continuation_stay. They come newest first, and since link_folio_to_stay takes the
// first candidate that fits, the newest one wins.
Result<std::vector<HotelStay>> find_stays_by_amount_and_date_for_folio(Connection& conn, std::string_view amount,
                                                                      std::string_view folio_city,
                                                                      std::string_view check_in,
                                                                      std::string_view check_out) {
  std::vector<HotelStay> result;
  auto city = util::text::trim(folio_city);
  if (city.empty()) {
    amount_info("水单城市为空，无法使用金额匹配");
    return result;
  }
  amount_info("开始查询: 水单金额='{}', 城市='{}', 入住日期='{}', 离店日期='{}'", amount,
                           folio_city, check_in, check_out);
  // The stays with invoices are found on the index of the live stays' lists
  // and reach the sort in table order, as a scan of the table gave them.
  auto st = conn.prepare(
      "SELECT hs.stay_id, hs.city_name, hs.hotel_name_cn, hs.stay_start_date, hs.stay_end_date, hs.nights, "
      "hs.related_invoice_ids, hs.related_folio_ids, hs.deleted_at, hs.created_at FROM hotel_stays hs "
      "WHERE hs.rowid IN ( SELECT rowid FROM hotel_stays "
      "WHERE deleted_at IS NULL AND related_invoice_ids IS NOT NULL AND related_invoice_ids != '' ) "
      "ORDER BY hs.created_at DESC");
  if (!st) return std::unexpected(fmt::format("准备SQL失败: {}", st.error()));
  // The read is stepped to its end before any invoice is looked up, so the two kinds of query do
  // not interleave.
  std::vector<HotelStay> stays;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(fmt::format("查询失败: {}", has.error()));
    if (!*has) break;
    auto s = archive_record_service::map_hotel_stay_row(*st);
    if (!s) return std::unexpected(fmt::format("解析结果失败: {}", s.error()));
    stays.push_back(std::move(*s));
  }
  amount_info("找到 {} 个有发票的住宿记录", stays.size());
  std::string folio_amount = normalize_amount_text(amount);
  for (const auto& stay : stays) {
    std::string sid = text_of(stay.stay_id);
    std::string stay_city = get_stay_city(stay);
    // Checked before the invoices, because each invoice of a stay costs a query of its own.
    if (stay_city.empty() || stay_city != city) {
      amount_info("跳过跨城住宿: stay_id={}, 水单城市='{}', 住宿城市='{}'", sid, folio_city,
                               stay_city);
      continue;
    }
    for (const auto& inv_id : split_id_list(stay.related_invoice_ids)) {
      auto inv = get_hotel_invoice_by_id(conn, inv_id);
      // An invoice that cannot be read or found is passed over, and the stay's other invoices can
      // still match.
      if (!inv || !*inv) continue;
      std::string inv_amount = normalize_amount_text(text_of((*inv)->total_amount));
      amount_info("比较 - 住宿: {}, 水单金额(标准化): {}, 发票金额(标准化): {}", sid,
                               folio_amount, inv_amount);
      if (folio_amount.empty() || inv_amount.empty()) continue;
      // The difference must be strictly below 1.0: 500.00 against 500.99 passes, against 501.00 it
      // does not. Written as a negated comparison, it also rejects a NaN.
      if (!(std::fabs(amount_value(folio_amount) - amount_value(inv_amount)) < 1.0)) continue;
      if (is_continuation_stay(folio_city, check_in, check_out, stay)) {
        amount_info("✅ 找到金额和日期匹配的住宿: stay_id={}, 水单金额={}, 发票金额={}, "
                                 "水单日期={}至{}, 住宿日期={}至{}", sid, folio_amount, inv_amount, check_in, check_out,
                                 text_of(stay.stay_start_date), text_of(stay.stay_end_date));
        result.push_back(stay);
        // One fitting invoice is enough; without the break a stay with two such invoices would be
        // returned twice.
        break;
      }
      amount_info("金额匹配但日期非续住: 水单日期({}至{}), 住宿日期({}至{})", check_in,
                               check_out, text_of(stay.stay_start_date), text_of(stay.stay_end_date));
    }
  }
  amount_info("共找到 {} 个金额和日期匹配的住宿", result.size());
  return result;
}

// Adds the folio to the stay's list unless it is there already, then moves matching invoices, then
// refreshes dates and hotel name from the stay's folios. The order matters, as the refresh has to
// see the new list. A stay that cannot be found is an error, not a no-op.
Result<void> attach_folio_to_stay(Connection& conn, std::string_view folio_id, std::string_view stay_id,
                                  std::string_view hotel_name, std::string_view check_in,
                                  std::string_view check_out, bool merge_dates) {
  info("✅ 准备挂接水单到住宿: stay_id={}", stay_id);
  auto read = archive_record_service::get_hotel_stay_by_id(conn, stay_id);
  if (!read || !*read) {
    // Going on would leave the folio in no stay; the caller rolls back instead.
    warn("❌ 无法找到住宿记录: stay_id={}", stay_id);
    if (!read) return std::unexpected(fmt::format("查询住宿记录失败: {}", read.error()));
    return std::unexpected(fmt::format("无法找到住宿记录: {}", stay_id));
  }
  const HotelStay& stay = **read;
  auto ids = split_id_list(stay.related_folio_ids);
  std::string start = text_of(stay.stay_start_date), end = text_of(stay.stay_end_date);
  // Compares the dates as text. The widened range goes into log lines only; the stored dates are
  // left to recalculate_stay_dates_from_folios below.
  auto widened = [&] {
    return std::pair{check_in < start ? std::string(check_in) : start, check_out > end ? std::string(check_out) : end};
  };
  // Follows what the row will hold after the write. `stay` was read before it, so its own list
  // lacks a folio added here.
  std::optional<std::string> folio_list = stay.related_folio_ids;
  if (std::find(ids.begin(), ids.end(), folio_id) != ids.end()) {
    if (check_in >= start && check_out <= end) {
      info("水单已存在于住宿记录中: stay_id={}, folio_id={}", stay_id, folio_id);
    } else {
      auto [ns, ne] = widened();
      if (auto r = update_relations(conn, stay_id, stay.related_invoice_ids, stay.related_folio_ids); !r)
        return std::unexpected(fmt::format("更新住宿记录日期失败: {}", r.error()));
      info("水单已存在但扩展日期范围: stay_id={}, folio_id={}, 新日期={}至{}", stay_id, folio_id, ns, ne);
    }
  } else {
    ids.emplace_back(folio_id);
    folio_list = join_id_list(ids);
    if (merge_dates) {
      auto [ns, ne] = widened();
      info("合并日期范围: {}至{}", ns, ne);
    }
    if (auto r = update_relations(conn, stay_id, stay.related_invoice_ids, folio_list); !r)
      return std::unexpected(fmt::format("更新住宿记录失败: {}", r.error()));
    info("✅ 水单已关联到现有住宿: stay_id={}, folio_id={}", stay_id, folio_id);
  }
  migrate_matching_invoices(conn, stay_id, hotel_name, check_in, check_out);
  if (id_list_has_entries(folio_list)) {
    if (auto r = archive_record_service::recalculate_stay_dates_from_folios(conn, stay_id); !r)
      return std::unexpected(fmt::format("根据水单刷新住宿日期失败: {}", r.error()));
    if (auto r = backfill_stay_hotel_name_from_folios(conn, stay_id); !r) return r;
  }
  return {};
}

// True means the folio was attached, and false that this rule found no place and the caller should
// try the next. City and dates are not compared here; the invoice alone decides.
Result<bool> link_folio_via_same_amount_invoice(Connection& conn, std::string_view folio_id, const HotelFolio& folio,
                                                std::string_view hotel_name, std::string_view check_in,
                                                std::string_view check_out) {
  auto inv = find_same_amount_invoice(conn, folio);
  if (!inv) return std::unexpected(inv.error());
  if (!*inv) return false;
  auto holders = find_stay_ids_by_invoice_id(conn, (*inv)->invoice_id);
  if (!holders) return std::unexpected(fmt::format("查询发票关联住宿失败: {}", holders.error()));
  // The uncategorized stay is no real home for a folio, so an invoice held only by it gives false.
  // Among other holders the first one is taken.
  auto it = std::find_if(holders->begin(), holders->end(), [](const std::string& id) { return id != kUncategorizedStayId; });
  if (it == holders->end()) return false;
  info("按同金额发票归入已有住宿: invoice_id={}, stay_id={}", (*inv)->invoice_id, *it);
  if (auto r = attach_folio_to_stay(conn, folio_id, *it, hotel_name, check_in, check_out, false); !r)
    return std::unexpected(r.error());
  return true;
}

// Order of the rules: a stay listing the folio, the folio number, the exact hotel name, an invoice
// of the same amount, amount with dates, and last the fuzzy name. Name and amount candidates must
// still pass the city filter and the date check; the other rules return early without them.
Result<void> link_folio_to_stay(Connection& conn, std::string_view folio_id, const HotelFolio& folio) {
  info("========== 开始水单匹配流程 ==========");
  info("水单信息: folio_id={}", folio_id);
  std::string raw = text_of(folio.hotel_name);
  std::string normalized = city_mapping::normalize_hotel_name(raw);
  std::string city = city_mapping::extract_city_from_hotel_name(normalized);
  // The raw name gets a second try, in case it yields a city that the normalized one does not.
  if (city.empty()) city = city_mapping::extract_city_from_hotel_name(raw);

  // `folio` is const and keeps its blank or generic name, so the steps below must use raw,
  // normalized and city. The city taken from the name stays in place when the invoice has none.
  if (util::text::trim(normalized).empty() || city_mapping::is_generic_hotel_name(normalized)) {
    auto m = find_same_amount_invoice(conn, folio);
    if (!m) return std::unexpected(m.error());
    if (*m) {
      raw = (*m)->seller_name;
      normalized = (*m)->hotel_name;
      if (!(*m)->city.empty()) city = (*m)->city;
      // The folio row gets the full seller name, while the matching below works with the invoice's
      // hotel_name.
      if (auto r = conn.execute("UPDATE hotel_folios SET hotel_name = ?1 WHERE folio_id = ?2 AND deleted_at IS NULL",
                                (*m)->seller_name, folio_id);
          !r)
        return std::unexpected(fmt::format("回填水单酒店名失败: {}", r.error()));
      info("已从同金额发票推断酒店: folio_id={}, hotel='{}', city='{}'", folio_id, normalized, city);
    }
  }

  std::string check_in = text_of(folio.check_in_date), check_out = text_of(folio.check_out_date);
  std::string folio_number = text_of(folio.folio_number), amount = text_of(folio.total_amount);
  info("水单详情: 原始酒店名='{}', 简化后='{}', 城市='{}', 水单号='{}', 入住='{}', 离店='{}'", raw, normalized, city,
       folio_number, check_in, check_out);

  // The folio number's rule reads the stays holding the folio's id as a
  // substring only where no stay lists the folio; then that read comes with
  // this one.
  auto stays = read_stays_of_folio(conn, folio_id, !folio_number.empty());
  auto& listing = stays.listing;
  if (!listing) return std::unexpected(fmt::format("查询水单关联的住宿失败: {}", listing.error()));
  if (!listing->empty()) {
    HotelStay s = listing->front();
    if (listing->size() > 1) {
      auto merged = merge_duplicate_stays(conn, *listing);
      if (!merged) return std::unexpected(merged.error());
      s = std::move(*merged);
    }
    return refresh_listing_stay(conn, folio_id, folio, s, normalized, city, check_in, check_out);
  }

  if (!folio_number.empty()) {
    // Nothing was written since the stays of the folio were read.
    const KnownFolioStays known{folio_id, stays.holding ? &*stays.holding : nullptr};
    // `known` points into `stays`, which must stay unchanged until this call returns. With an
    // empty listing and a folio number at hand, `holding` has been filled, though possibly with an
    // error.
    auto sid = find_stay_id_by_folio_number(conn, folio_number, &known);
    if (!sid) return std::unexpected(sid.error());
    if (*sid) {
      info("同水单号跟随归入: folio_number={}, stay_id={}", folio_number, **sid);
      return attach_folio_to_stay(conn, folio_id, **sid, normalized, check_in, check_out, false);
    }
  }

  auto exact = find_stays_by_hotel_name(conn, normalized);
  if (!exact) return std::unexpected(fmt::format("查询住宿记录失败: {}", exact.error()));
  std::vector<HotelStay> candidates = std::move(*exact);
  info("按酒店名精确查询到 {} 条现有住宿记录", candidates.size());
  // The wider rules run only when no stay has the exact name. If the city filter later drops every
  // exact hit, they are not tried again, and a folio with a check-in date then gets a stay of its
  // own.
  if (candidates.empty()) {
    info("精确匹配未找到记录，尝试扩展匹配...");
    auto placed = link_folio_via_same_amount_invoice(conn, folio_id, folio, normalized, check_in, check_out);
    if (!placed) return std::unexpected(placed.error());
    if (*placed) return {};
    if (util::text::trim(city).empty()) {
      warn("无法从酒店名解析城市（酒店名='{}'），跳过金额+日期与模糊名称匹配，将仅在同城信息明确时再合并", normalized);
    } else {
      bool found = false;
      if (!amount.empty() && !check_in.empty()) {
        auto by_amount = find_stays_by_amount_and_date_for_folio(conn, amount, city, check_in, check_out);
        if (!by_amount) return std::unexpected(by_amount.error());
        info("按金额+日期匹配查询到 {} 条现有住宿记录", by_amount->size());
        if (!by_amount->empty()) {
          candidates = std::move(*by_amount);
          found = true;
        }
      } else if (!amount.empty() || !check_in.empty()) {
        info("金额或入住日期不完整，跳过金额+日期匹配: 金额='{}', 入住='{}'", amount, check_in);
      }
      // The fuzzy name is the last resort, used when the amount rule was skipped or found nothing.
      if (!found) {
        auto fuzzy = find_stays_by_fuzzy_hotel_name(conn, normalized);
        if (!fuzzy) return std::unexpected(fmt::format("模糊查询住宿记录失败: {}", fuzzy.error()));
        info("按酒店名模糊查询到 {} 条现有住宿记录", fuzzy->size());
        candidates = std::move(*fuzzy);
      }
    }
  }

  candidates = retain_same_city_stays(std::move(candidates), city);
  info("同城过滤后剩余 {} 条候选住宿（水单城市='{}'）", candidates.size(), city);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    info("住宿记录[{}]: stay_id={}, 酒店名='{}', 日期={}至{}", i, c.stay_id.value_or("未知"), text_of(c.hotel_name_cn),
         text_of(c.stay_start_date), text_of(c.stay_end_date));
  }

  info("========== 开始匹配检查 ==========");
  // Points into `candidates`, so the vector must not change until the link is written.
  const HotelStay* match = nullptr;
  bool exact_match = false;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    std::string cs = text_of(c.stay_start_date), ce = text_of(c.stay_end_date);
    info("检查住宿[{}]: stay_id={}, 日期={}至{}", i, text_of(c.stay_id), cs, ce);
    bool mergeable = is_continuation_stay(city, check_in, check_out, c);
    info("  续住匹配检查: 水单城市='{}', 住宿城市='{}', 水单({}至{}), 住宿({}至{}), 可合并={}", city, get_stay_city(c),
         check_in, check_out, cs, ce, mergeable);
    // The first candidate that fits ends the loop, even if a later one has exactly the folio's
    // dates, so the order of the candidates decides.
    if (!mergeable) continue;
    match = &c;
    // A comparison of text: "2024/05/01" against "2024-05-01" is the same visit for
    // is_continuation_stay but does not count as exact here.
    exact_match = check_in == cs && check_out == ce;
    if (exact_match)
      info("✅ 找到精确匹配的住宿记录: stay_id={}", text_of(c.stay_id));
    else
      info("✅ 找到续住匹配的住宿记录: stay_id={}, 新水单: {}至{}, 现有住宿: {}至{}, 需要合并={}", text_of(c.stay_id),
           check_in, check_out, cs, ce, true);
    break;
  }

  info("========== 关联或创建住宿记录 ==========");
  if (match) {
    if (auto r = attach_folio_to_stay(conn, folio_id, text_of(match->stay_id), normalized, check_in, check_out,
                                      !exact_match);
        !r)
      return r;
  } else if (util::text::trim(check_in).empty()) {
    // A stay without dates, city or name helps nobody: the folio stays
    // unlinked until it has a check-in date.
    info("❌ 未找到匹配住宿，水单缺少入住日期，暂不创建住宿记录: folio_id={}", folio_id);
  } else {
    info("❌ 未找到匹配住宿，创建新住宿记录");
    info("新住宿信息: 酒店名='{}', 城市='{}', 日期={}至{}", normalized, city, check_in, check_out);
    HotelStay fresh;
    fresh.city_name = city;
    fresh.hotel_name_cn = choose_hotel_name(raw, normalized);
    fresh.stay_start_date = check_in;
    fresh.stay_end_date = check_out;
    // The new stay starts with this folio as its only member, so a later run finds it through the
    // listing read and refreshes it instead of creating another.
    fresh.related_folio_ids = std::string(folio_id);
    auto sid = create_hotel_stay(conn, fresh);
    if (!sid) return std::unexpected(fmt::format("创建住宿记录失败: {}", sid.error()));
    info("✅ 已创建新住宿记录并关联水单: stay_id={}, folio_id={}", *sid, folio_id);
    // Needs the id of the stay just created, and seeks invoices under the name it was saved with,
    // which may differ from `normalized`.
    migrate_matching_invoices(conn, *sid, *fresh.hotel_name_cn, check_in, check_out);
    if (auto r = move_folio_from_nameless_stay(conn, folio_id, folio, *sid); !r) return r;
  }
  info("========== 水单匹配流程结束 ==========");
  return {};
}

}  // namespace kvr::hotel_stay
