/*
 * Puts a saved hotel invoice into an existing stay or creates a stay for it.
 * match_and_link_invoice gathers the invoice's facts once, takes a stay straight from a folio
 * number in the remarks, or else collects candidate stays and lets choose_stay_for_invoice pick
 * one. The chosen stay goes to attach_invoice_to_stay, which takes the invoice out of other stays
 * before adding it; with no choice, create_stay_for_invoice makes a stay. Folio dates take
 * precedence over dates derived from the invoice. The steps share one connection inside a single
 * store operation, so a returned error ends the whole link, while some lesser failures are just
 * logged.
 */
#include "hotel_stay/invoice_linking.h"

#include "archive_record_service/store_operation.h"
#include "city_mapping/hotel_name.h"
#include "date_utils/date_utils.h"
#include "hotel_stay/hotel_name_match.h"
#include "hotel_stay/stay_candidates.h"
#include "hotel_stay/stay_matching.h"
#include "hotel_stay/stay_repository.h"
#include "hotel_stay/stay_text.h"
#include "logger/logger.h"
#include "ticket_store/hotel_invoice_store.h"
#include "util/digit_runs.h"
#include "util/text.h"

#include <fmt/format.h>

#include <set>

namespace kvr::hotel_stay {

namespace {

using logger::Level;
namespace ars = archive_record_service;

// The lambda holds the arguments by reference and formats them when called, so it must not be kept
// beyond this call.
template <class... Args>
void logl(Level level, fmt::format_string<Args...> f, Args&&... args) {
  logger::log_lazy(level, [&] { return "[住宿关联-发票] " + fmt::format(f, std::forward<Args>(args)...); });
}
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  logl(Level::Info, f, std::forward<Args>(args)...);
}

std::string text_of(const std::optional<std::string>& v) { return v.value_or(std::string()); }
const char* yes_no(bool b) { return b ? "true" : "false"; }

std::string debug_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + ids[i] + "\"";
  return out + "]";
}

// Folio ids present as at least one non-blank piece.
bool has_folio_ids(const HotelStay& s) { return id_list_has_entries(s.related_folio_ids); }
// Folio list present and not empty text.
bool has_folio_text(const HotelStay& s) { return s.related_folio_ids && !s.related_folio_ids->empty(); }

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// Keeps empty pieces and gives at least one piece: "2024-5-" yields "2024", "5" and "", and an
// empty text yields one empty piece.
std::vector<std::string> split_at(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::string norm_unambiguous(std::string_view d) {
  return date_utils::normalize_date(d, date_utils::ShortDateHint::UnambiguousOnly);
}

// What every step of the flow knows about the invoice.
struct InvoiceFacts {
  std::string invoice_id;
  std::string seller_name;
  // The seller name after normalize_hotel_name; the searches by name use this form, while
  // seller_name stays available as the source for city and fallback name.
  std::string simplified_name;
  std::string raw_date;
  // Not guaranteed to be a date: text without 年 passes through unchanged. Code that shifts it by
  // days first tests it with parse_ymd and has a path for failure.
  std::string parsed_date;
  // Kept as the invoice's own text; comparisons go through normalize_amount_text on both sides.
  std::optional<std::string> amount;
};

// ---- Candidate search --------------------------------------------------------

Result<std::vector<HotelStay>> smart_name_match(Connection& conn, const InvoiceFacts& f) {
  info("名称匹配未找到记录，尝试智能名称匹配...");
  // The window reaches 30 days to either side: 2024-05-10 gives 2024-04-10 to 2024-06-09. If the
  // date does not parse, both ends stay the raw text and the query compares against that.
  std::string from = f.parsed_date, to = f.parsed_date;
  if (auto d = parse_ymd(f.parsed_date)) {
    from = format_ymd(*d, -30);
    to = format_ymd(*d, 30);
  }
  info("智能名称匹配日期范围: {} 至 {}", from, to);
  std::vector<HotelStay> collected;
  // Without words the query is skipped and the result is an empty list, not an error. The query's
  // three date conditions admit a stay that starts in the window, ends in it, or spans it
  // entirely; the last would be missed by testing the two ends alone.
  auto words = hotel_name_words(f.simplified_name);
  if (!words.empty()) {
    // Containment both ways as plain substrings: a document's words never act
    // as LIKE patterns (ASCII letters compared without case, as LIKE does).
    auto st = conn.prepare(
        "SELECT * FROM hotel_stays WHERE deleted_at IS NULL AND ( (stay_start_date >= ?1 AND stay_start_date <= ?2) "
        "OR (stay_end_date >= ?1 AND stay_end_date <= ?2) OR (stay_start_date <= ?1 AND stay_end_date >= ?2) ) "
        "AND (instr(lower(hotel_name_cn), lower(?3)) > 0 OR instr(lower(?3), lower(hotel_name_cn)) > 0) "
        "ORDER BY stay_start_date DESC LIMIT ?4");
    if (!st) return std::unexpected("智能名称匹配查询失败: " + st.error());
    std::set<std::string> seen;
    // One prepared statement serves all words, so it is reset before new values are bound. The
    // limit of 50 rows applies per word, not to the whole search.
    for (const auto& w : words) {
      st->reset();
      if (auto b = st->bind_all(from, to, w, std::int64_t{50}); !b)
        return std::unexpected("智能名称匹配查询失败: " + b.error());
      auto stays = collect_stays(*st);
      if (!stays) return std::unexpected("智能名称匹配查询失败: " + stays.error());
      // Two words of one name can find the same stay; `seen` keeps the first hit. Stays without an
      // id are dropped here, since nothing could be linked to them later.
      for (auto& s : *stays)
        if (s.stay_id && seen.insert(*s.stay_id).second) collected.push_back(std::move(s));
    }
  }
  info("数据库模糊查询找到 {} 条候选记录", collected.size());
  std::vector<HotelStay> candidates;
  for (auto& s : collected) {
    if (!s.hotel_name_cn) continue;
    // The query is a coarse filter, as a single shared word is enough for it. This comparison of
    // the full names decides.
    if (!hotel_names_match(f.simplified_name, *s.hotel_name_cn)) continue;
    info("智能名称匹配成功: '{}' 与 '{}' 匹配", f.simplified_name, *s.hotel_name_cn);
    candidates.push_back(std::move(s));
    // Counts accepted stays, not rows. Which five survive depends on the order of the words and,
    // within a word, on the latest start date.
    if (candidates.size() >= 5) {
      info("已达到最大匹配数量5，停止匹配");
      break;
    }
  }
  info("智能名称匹配最终找到 {} 条现有住宿记录", candidates.size());
  return candidates;
}

// ---- Stay updates ------------------------------------------------------------

// The dates of the newest folio of the hotel that covers the invoice date;
// `queried` is false when the query could not run.
std::optional<std::pair<std::string, std::string>> find_folio_date_range(Connection& conn, const InvoiceFacts& f,
                                                                         bool& queried) {
  auto log = [](Level l, const std::string& m) { logger::log_lazy(l, [&] { return "[find_folio_date_range] " + m; }); };
  log(Level::Info, fmt::format("开始查询: 酒店='{}', 发票日期='{}'", f.simplified_name, f.parsed_date));
  // Set before the first early return, so a failed prepare or bind reports "not queried" and
  // create_stay_for_invoice then skips the search by amount.
  queried = false;
  auto st = conn.prepare(
      "SELECT check_in_date, check_out_date FROM hotel_folios WHERE hotel_name = ?1 AND deleted_at IS NULL "
      "AND check_in_date IS NOT NULL AND check_out_date IS NOT NULL ORDER BY created_at DESC");
  if (!st) {
    log(Level::Error, "准备SQL失败: " + st.error());
    return std::nullopt;
  }
  if (auto b = st->bind(1, f.simplified_name); !b) {
    log(Level::Error, "查询失败: " + b.error());
    return std::nullopt;
  }
  int count = 0;
  while (true) {
    auto has = st->step();
    if (!has) {
      // A failing first step counts as a query that did not run. After at least one row, a failure
      // is treated like the end of the rows, and the search ends as "nothing found" with `queried`
      // true.
      if (count == 0) {
        log(Level::Error, "查询失败: " + has.error());
        return std::nullopt;
      }
      break;
    }
    if (!*has) break;
    ++count;
    auto in = st->column_text(0), out = st->column_text(1);
    if (!in || !out) continue;
    log(Level::Info, fmt::format("检查水单[{}]: 日期='{}'至'{}'", count, *in, *out));
    if (within_folio_window(f.parsed_date, *in, *out)) {
      log(Level::Info, fmt::format("✅ 找到匹配的水单: 酒店='{}', 发票日期='{}', 水单日期='{}'至'{}'",
                                   f.simplified_name, f.parsed_date, *in, *out));
      queried = true;
      // Rows come newest created first, so the first one that fits wins and later ones are not
      // compared for a closer fit.
      return std::pair{*in, *out};
    }
  }
  queried = true;
  log(Level::Info, fmt::format("按酒店名未找到匹配水单: 酒店='{}', 发票日期='{}', 共检查{}条", f.simplified_name,
                               f.parsed_date, count));
  return std::nullopt;
}

// Finds dates through the folio's amount when the hotel name led to none. Amounts are stored as
// text, so they are normalized and compared here instead of in the SQL. Failures answer the same
// as no match, which lets the caller fall back to the invoice date.
std::optional<std::pair<std::string, std::string>> find_folio_date_range_by_amount(Connection& conn,
                                                                                   const InvoiceFacts& f) {
  auto log = [](const std::string& m) {
    logger::log_lazy(Level::Info, [&] { return "[find_folio_date_range_by_amount] " + m; });
  };
  std::string trimmed(util::text::trim(text_of(f.amount)));
  if (trimmed.empty()) return std::nullopt;
  std::string norm = normalize_amount_text(trimmed);
  // Stops when the amount normalizes to nothing; otherwise it would equal a folio amount that also
  // normalizes to nothing.
  if (norm.empty()) return std::nullopt;
  log(fmt::format("开始查询: 金额='{}', 发票日期='{}'", norm, f.parsed_date));
  auto st = conn.prepare(
      "SELECT check_in_date, check_out_date, total_amount FROM hotel_folios WHERE deleted_at IS NULL "
      "AND check_in_date IS NOT NULL AND check_out_date IS NOT NULL AND total_amount IS NOT NULL "
      "AND trim(total_amount) != '' ORDER BY created_at DESC");
  if (!st) return std::nullopt;
  while (true) {
    auto has = st->step();
    if (!has || !*has) break;
    auto in = st->column_text(0), out = st->column_text(1), amount = st->column_text(2);
    if (!in || !out || !amount) continue;
    if (normalize_amount_text(*amount) != norm) continue;
    if (!within_folio_window(f.parsed_date, *in, *out)) continue;
    log(fmt::format("✅ 命中: 金额={}, 水单日期={}至{}", norm, *in, *out));
    return std::pair{*in, *out};
  }
  log("未找到匹配水单");
  return std::nullopt;
}

Result<void> create_stay_for_invoice(Connection& conn, const InvoiceFacts& f) {
  bool queried = false;
  auto range = find_folio_date_range(conn, f, queried);
  if (!range && queried) range = find_folio_date_range_by_amount(conn, f);
  std::string start, end;
  if (range) {
    info("找到匹配的水单日期范围: {}至{}, 使用水单日期创建住宿记录", range->first, range->second);
    start = range->first;
    end = range->second;
  } else {
    start = end = f.parsed_date;
    if (auto d = parse_ymd(f.parsed_date)) {
      start = format_ymd(*d, -1);
      end = format_ymd(*d, 0);
    }
    info("未找到匹配的水单，使用发票日虚拟住宿区间创建记录: 入住={} 离店={}（开票日={}）", start, end, f.parsed_date);
  }
  info("❌ 未找到匹配住宿，创建新住宿记录");
  std::string name = choose_new_stay_hotel_name(f.seller_name, f.simplified_name);
  std::string city = city_mapping::extract_city_from_text(name);
  // The chosen name may have lost its city during simplification, so the full seller name is the
  // second source. If neither names a city, the stay is created with an empty one.
  if (city.empty()) city = city_mapping::extract_city_from_text(f.seller_name);
  info("新住宿信息: 酒店名='{}', 城市='{}', 日期={}至{}", name, city, start, end);
  HotelStay stay;
  stay.city_name = city;
  stay.hotel_name_cn = name;
  stay.stay_start_date = start;
  stay.stay_end_date = end;
  stay.related_invoice_ids = f.invoice_id;
  auto id = create_hotel_stay(conn, stay);
  if (!id) return std::unexpected("创建住宿记录失败: " + id.error());
  info("✅ 已创建新住宿记录并关联发票: stay_id={}, invoice_id={}", *id, f.invoice_id);
  return {};
}

// Replaces a weak stay name by the seller's hotel name; a failure is logged.
void rename_from_seller(Connection& conn, const HotelStay& stay, std::string_view stay_id, const InvoiceFacts& f) {
  std::string current(util::text::trim(text_of(stay.hotel_name_cn)));
  // A name is weak when it is blank, just 酒店, a single character, a company name or a bare city.
  // Length is counted in characters, because one Chinese character alone takes three bytes in
  // UTF-8.
  bool weak = current.empty() || current == "酒店" || util::text::char_count(current) < 2 ||
              current.find("公司") != std::string::npos || city_mapping::is_city_only_hotel_name(current);
  if (!weak || f.seller_name.empty() || f.seller_name == current) return;
  std::string derived = city_mapping::normalize_hotel_name(f.seller_name);
  std::string dt(util::text::trim(derived));
  // The normalized seller name is taken if it says more than 酒店 and has two or more characters;
  // otherwise the full seller name is written, even if it is a company name.
  std::string name = (!dt.empty() && dt != "酒店" && util::text::char_count(dt) >= 2) ? derived : f.seller_name;
  auto w = conn.execute("UPDATE hotel_stays SET hotel_name_cn = ?1 WHERE stay_id = ?2", name, stay_id);
  if (w)
    info("已从发票销方名更新住宿酒店名: stay_id={}, old='{}', new='{}'", stay_id, current, name);
  else
    logl(Level::Warn, "更新住宿酒店名失败: {}", w.error());
}

// An error in either step goes back through the callers and ends the link, unlike a failed rename
// from the seller, which is logged and passed over.
Result<void> refresh_from_folios(Connection& conn, std::string_view stay_id) {
  if (auto r = ars::recalculate_stay_dates_from_folios(conn, stay_id); !r)
    return std::unexpected("根据水单刷新住宿日期失败: " + r.error());
  return backfill_stay_hotel_name_from_folios(conn, stay_id);
}

// T holds no folio ids and already held the invoice: the invoice moves to a
// stay with folios of the same amount and date when there is one.
Result<bool> merge_into_stay_with_folios(Connection& conn, const HotelStay& target, const std::string& t,
                                         const InvoiceFacts& f) {
  info("当前住宿没有水单，尝试查找有水单的住宿进行合并...");
  auto found = find_stays_by_amount_and_date(conn, f.amount, f.parsed_date, f.seller_name);
  if (!found) return std::unexpected(found.error());
  // Points into *found, so that list must not be changed while c or cid is in use.
  const HotelStay* c = nullptr;
  for (const auto& s : *found) {
    if (!s.stay_id) return std::unexpected(std::string("候选住宿ID不存在"));
    if (has_folio_ids(s) && *s.stay_id != t) {
      c = &s;
      break;
    }
  }
  // With nowhere better to go the invoice stays here, and the stay is dated from the invoice.
  // False tells match_and_link_invoice that no move took place.
  if (!c) {
    info("未找到有水单的候选住宿，保持发票在当前住宿");
    if (auto r = write_invoice_only_stay_dates(conn, target, t, f.parsed_date); !r) return std::unexpected(r.error());
    return false;
  }
  const std::string& cid = *c->stay_id;
  info("找到有水单的候选住宿: stay_id={}", cid);
  // Rebuilds the old stay's list without this invoice and hands its folio list back as it was
  // read, because update_relations takes both lists.
  std::vector<std::string> kept;
  for (auto& id : ars::parse_related_ids(text_of(target.related_invoice_ids)))
    if (id != f.invoice_id) kept.push_back(std::move(id));
  if (auto r = update_relations(conn, t, join_id_list(kept), target.related_folio_ids); !r)
    logl(Level::Error, "从原住宿移除发票失败: {}", r.error());
  auto ids = ars::parse_related_ids(text_of(c->related_invoice_ids));
  // The candidate may list the invoice already; testing first keeps the id from appearing twice.
  if (std::find(ids.begin(), ids.end(), f.invoice_id) == ids.end()) ids.push_back(f.invoice_id);
  // Unlike the removal above, a failed add is returned: the invoice has been taken out of its old
  // stay, and going on would leave it in none.
  if (auto r = update_relations(conn, cid, join_id_list(ids), c->related_folio_ids); !r) {
    logl(Level::Error, "更新候选住宿失败: {}", r.error());
    return std::unexpected("移动发票到候选住宿失败: " + r.error());
  }
  info("✅ 发票已移动到有水单的住宿: {} -> {}", t, cid);
  // Runs after the move and on the receiving stay, whose dates and name follow its folios rather
  // than this invoice.
  if (auto r = refresh_from_folios(conn, cid); !r) return std::unexpected(r.error());
  return true;
}

// Attaches the invoice to T. True when the invoice moved on into another
// stay with folios (the flow then returns at once).
Result<bool> attach_invoice_to_stay(Connection& conn, const std::string& t, const InvoiceFacts& f) {
  // Clears the invoice from other stays first, so that it ends up in one. If the lookup itself
  // fails, this step is skipped and the attachment still goes ahead.
  if (auto holders = find_stay_ids_by_invoice_id(conn, f.invoice_id)) {
    for (const auto& old : *holders) {
      if (old == t) continue;
      info("⚠️ 发票已关联到其他住宿，需要移除: invoice_id={}, 旧stay_id={}, 新stay_id={}", f.invoice_id, old, t);
      if (ars::remove_invoice_id_from_stay(conn, old, f.invoice_id)) info("✅ 已从旧住宿移除发票: stay_id={}", old);
    }
  }
  info("✅ 找到匹配住宿，准备更新: stay_id={}", t);
  auto read = ars::get_hotel_stay_by_id(conn, t);
  if (!read || !*read) {
    // Without the target the invoice would end in no stay: the flow fails and
    // the removals above are rolled back with it.
    logl(Level::Warn, "❌ 无法找到住宿记录: stay_id={}", t);
    if (!read) return std::unexpected("查询住宿记录失败: " + read.error());
    return std::unexpected("无法找到住宿记录: " + t);
  }
  // A snapshot read after the removals and before the writes below. Later steps that receive
  // `stay` see its old invoice list and name, but its folio list still holds, since this function
  // passes that list on unchanged.
  const HotelStay& stay = **read;
  auto ids = split_id_list(stay.related_invoice_ids);
  info("当前发票列表: {}, 待添加发票: {}", debug_list(ids), f.invoice_id);
  // Asks for a live folio, which is narrower than has_folio_ids: that test looks at the list's
  // text alone, so a stay may list folio ids and still have no live folio.
  bool live_folio = stay_has_live_folio(conn, stay);

  if (std::find(ids.begin(), ids.end(), f.invoice_id) != ids.end()) {
    info("发票已存在于住宿记录中: stay_id={}, invoice_id={}", t, f.invoice_id);
    if (!stay.stay_id) return std::unexpected(std::string("住宿ID不存在"));
    // For an invoice that is already listed, the listed folio ids decide the path: with ids the
    // stay is refreshed in place, without them the invoice may move on to a stay that has some.
    if (has_folio_ids(stay)) {
      if (auto r = refresh_from_folios(conn, t); !r) return std::unexpected(r.error());
      // Does nothing while a live folio exists. It matters when ids are listed but none is live;
      // running last, it then sets the dates from the invoice over whatever the refresh left.
      if (auto r = write_invoice_only_stay_dates(conn, stay, t, f.parsed_date); !r) return std::unexpected(r.error());
      return false;
    }
    // Comes before the merge, so a stay that keeps the invoice, or remains behind without it, has
    // already received the better name.
    rename_from_seller(conn, stay, t, f);
    return merge_into_stay_with_folios(conn, stay, t, f);
  }

  ids.push_back(f.invoice_id);
  auto list = join_id_list(ids);
  info("更新后的发票列表: {}", debug_optional_text(list));
  info("调用update_relations: stay_id={}, invoice_ids={}, folio_ids={}", t, debug_optional_text(list),
       debug_optional_text(stay.related_folio_ids));
  auto changed = update_relations(conn, t, list, stay.related_folio_ids);
  if (!changed) {
    logl(Level::Error, "❌ 更新住宿记录失败: {}", changed.error());
    return std::unexpected("更新住宿记录失败: " + changed.error());
  }
  // No changed row is a warning and not an error: the rename is skipped, but the city and date
  // steps below still run.
  if (*changed == 0) {
    logl(Level::Warn, "⚠️ 未更新任何行: stay_id={}, 可能记录不存在", t);
  } else {
    info("✅ 发票已关联到现有住宿: stay_id={}, invoice_id={}, 更新行数={}", t, f.invoice_id, *changed);
    rename_from_seller(conn, stay, t, f);
  }
  if (auto r = correct_stay_city_from_seller(conn, t, f.seller_name, f.simplified_name, live_folio); !r)
    return std::unexpected(r.error());
  if (!live_folio) {
    if (auto r = write_invoice_only_stay_dates(conn, stay, t, f.parsed_date); !r) return std::unexpected(r.error());
  } else if (auto r = refresh_from_folios(conn, t); !r) {
    return std::unexpected(r.error());
  }
  return false;
}

}  // namespace

// Takes the whole trimmed remark if it is six or more digits, else the first run of at least six
// digits inside it: "水单 1234567" gives 1234567, while "12345" gives none. Shorter runs are left
// out, so a room number such as 808 does not start a folio lookup.
std::optional<std::string> folio_number_from_remarks(std::string_view remarks) {
  std::string_view t = util::text::trim(remarks);
  if (t.empty()) return std::nullopt;
  bool all_digits = t.size() >= 6;
  for (char c : t) all_digits = all_digits && c >= '0' && c <= '9';
  if (all_digits) return std::string(t);
  if (auto run = util::first_digit_run_6_plus(t)) return std::string(*run);
  return std::nullopt;
}

// Turns "2024年5月1日" into "2024-5-1" without padding month or day. Text that has no 年 is returned
// untouched, whatever it holds.
std::string parse_invoice_date_text(std::string_view raw) {
  std::string s(raw);
  if (s.find("年") == std::string::npos) return s;
  replace_all(s, "年", "-");
  replace_all(s, "月", "-");
  replace_all(s, "日", "");
  auto pieces = split_at(s, '-');
  // Cuts anything behind a third hyphen: "2024年5月1日-3日" becomes "2024-5-1-3" and then "2024-5-1".
  if (pieces.size() >= 3) return pieces[0] + "-" + pieces[1] + "-" + pieces[2];
  return s;
}

// Prefers the simplified name, then the name derived from the seller, then the seller text itself.
// create_stay_for_invoice passes a simplified name that was itself derived from the same seller,
// so there the two usually agree; they can differ for other callers.
std::string choose_new_stay_hotel_name(std::string_view seller_name, std::string_view simplified_name) {
  std::string simple(util::text::trim(simplified_name));
  std::string derived = city_mapping::normalize_hotel_name(seller_name);
  std::string dt(util::text::trim(derived));
  if (util::text::char_count(simple) >= 2 && simple != "酒店") {
    // A bare city gives way to the derived name, but only if that is more than a city too;
    // otherwise the city name is kept.
    if (city_mapping::is_city_only_hotel_name(simple) && !dt.empty() && !city_mapping::is_city_only_hotel_name(dt))
      return derived;
    return simple;
  }
  if (!dt.empty() && dt != "酒店") return derived;
  return std::string(util::text::trim(seller_name));
}

// Picks in falling order of confidence: stays whose dates fit, ranked by folio amount, plain name,
// folio list and position; then stays that contain the invoice's night or lie within it; then a
// fresh search by amount and date. An empty optional means no stay fits and the caller creates
// one.
Result<std::optional<std::string>> choose_stay_for_invoice(Connection& conn, const std::vector<HotelStay>& candidates,
                                                           std::string_view invoice_date,
                                                           const std::optional<std::string>& amount,
                                                           std::string_view seller_name) {
  info("========== 开始匹配检查 ==========");
  std::string date(invoice_date);
  auto parsed = parse_ymd(date);
  std::string loose_from = parsed ? format_ymd(*parsed, -1) : date;
  std::string loose_to = parsed ? format_ymd(*parsed, 1) : date;

  // Pointers into `candidates`, in the same order, so a tie within a tier goes to the earlier
  // candidate.
  std::vector<const HotelStay*> matched;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const HotelStay& s = candidates[i];
    std::string start = text_of(s.stay_start_date), end = text_of(s.stay_end_date);
    info("检查住宿[{}]: stay_id={}, 日期={}至{}", i, text_of(s.stay_id), start, end);
    bool contained = false;
    if (!date.empty() && !start.empty() && !end.empty()) {
      std::string ni = norm_unambiguous(date), ns = norm_unambiguous(start), ne = norm_unambiguous(end);
      bool folios = has_folio_ids(s);
      // Without folio ids the invoice date must lie within the stay, compared as normalized text.
      // With them, up to two days after check-out count as well: a stay from 2024-05-08 to
      // 2024-05-10 accepts invoices dated through 2024-05-12. There a date that fails to parse
      // rules the stay out.
      if (!folios) {
        contained = ns <= ni && ni <= ne;
      } else {
        auto pi = parse_normalized_date(ni), ps = parse_normalized_date(ns), pe = parse_normalized_date(ne);
        contained = pi && ps && pe && std::chrono::sys_days{*ps} <= std::chrono::sys_days{*pi} &&
                    std::chrono::sys_days{*pi} <= std::chrono::sys_days{*pe} + std::chrono::days{2};
      }
      info("  日期包含检查: 发票日期 '{}' (标准化: {}) 在住宿期间 '{} 至 {}' (标准化: {} 至 {}) 内 = {} (有水单={})",
           date, ni, start, end, ns, ne, yes_no(contained), yes_no(folios));
      if (contained) matched.push_back(&s);
    }
    // Tried only while nothing has matched, so the order of candidates matters. It widens the
    // invoice date by a day each way: an invoice of 2024-05-07 becomes 05-06 to 05-08 and so
    // touches a stay starting on 05-08, which the strict check refuses.
    if (!contained && matched.empty() && !start.empty() && !end.empty() && has_folio_text(s)) {
      std::string ns = norm_unambiguous(start), ne = norm_unambiguous(end);
      bool overlap = loose_from <= ne && loose_to >= ns;
      info("  宽松日期检查: 发票日期 '{}~{}' 与住宿期间 '{} 至 {}' (标准化: {} 至 {}) 有交集 = {} (有水单)",
           loose_from, loose_to, start, end, ns, ne, yes_no(overlap));
      if (overlap) matched.push_back(&s);
    }
  }

  if (!matched.empty()) {
    info("发票金额: {}", text_of(amount));
    const std::string norm_invoice = normalize_amount_text(text_of(amount));
    // Logs the choice and returns the stay's id, which may be absent; the callers below then jump
    // to the containment check instead of trying the next tier.
    auto pick = [&](const HotelStay* s, std::string_view line) -> std::optional<std::string> {
      info("{}{}", line, s->stay_id ? *s->stay_id : std::string("未知"));
      return s->stay_id;
    };
    for (const HotelStay* s : matched) {
      if (!has_folio_text(*s)) continue;
      // Only the first id of the list is compared, so a stay with several folios is judged by the
      // amount of its first. A folio that cannot be read or found just passes the stay over.
      std::string first(util::text::trim(s->related_folio_ids->substr(0, s->related_folio_ids->find(','))));
      auto folio = get_hotel_folio_by_id(conn, first);
      if (!folio || !*folio) continue;
      std::string fa = text_of((*folio)->total_amount);
      std::string nf = normalize_amount_text(fa);
      info("比较金额 - 发票: {} (标准化: {}), 水单: {} (标准化: {})", text_of(amount), norm_invoice, fa, nf);
      // An empty normalized amount is refused, or an invoice without an amount would match a folio
      // without one.
      if (!norm_invoice.empty() && norm_invoice == nf) {
        if (auto id = pick(s, "✅ 找到最高优先级匹配（发票日期在住宿期间内 + 金额一致）: stay_id=")) return id;
        goto inclusion;
      }
    }
    // Among stays with folios, prefers one whose name does not look like a company's; a name with
    // 公司, 管理 or 有限 is left for the next tier.
    for (const HotelStay* s : matched) {
      if (!has_folio_text(*s) || !s->hotel_name_cn) continue;
      const std::string& n = *s->hotel_name_cn;
      if (n.find("公司") != std::string::npos || n.find("管理") != std::string::npos ||
          n.find("有限") != std::string::npos)
        continue;
      if (auto id = pick(s, "✅ 找到高置信度匹配（发票日期在住宿期间内 + 有水单 + 简化名称）: stay_id=")) return id;
      goto inclusion;
    }
    for (const HotelStay* s : matched) {
      if (!has_folio_text(*s)) continue;
      if (auto id = pick(s, "✅ 找到高置信度匹配（发票日期在住宿期间内 + 有水单）: stay_id=")) return id;
      goto inclusion;
    }
    if (auto id = pick(matched.front(), "✅ 找到高置信度匹配（发票日期在住宿期间内）: stay_id=")) return id;
  }

// The jumps come from nested blocks above. A variable initialized at function level between that
// block and this label would make them ill-formed in C++.
inclusion:
  info("未找到高置信度匹配，尝试包容匹配...");
  if (!date.empty()) {
    // Treats the invoice as one night ending on its date, 2024-05-09 to 2024-05-10 for an invoice
    // of 05-10. It then accepts the first candidate that covers this night or fits inside it, with
    // or without folios. The comparison is on plain text, so it relies on stay dates written as
    // YYYY-MM-DD.
    std::string s_from = parsed ? format_ymd(*parsed, -1) : date;
    std::string s_to = parsed ? format_ymd(*parsed, 0) : date;
    for (const HotelStay& s : candidates) {
      std::string start = text_of(s.stay_start_date), end = text_of(s.stay_end_date);
      if (start.empty() || end.empty()) continue;
      bool invoice_inside = s_from >= start && s_to <= end;
      bool stay_inside = s_from <= start && s_to >= end;
      info("  包容匹配检查: 新发票被包含={}, 现有住宿被包含={}", yes_no(invoice_inside), yes_no(stay_inside));
      if (invoice_inside || stay_inside) {
        info("✅ 找到包容匹配的住宿记录: stay_id={}", text_of(s.stay_id));
        return std::optional<std::string>(text_of(s.stay_id));
      }
    }
  }

  // Searches afresh, not within the candidates, so a stay under a quite different name can still
  // be found. Stays without folio ids are passed over, as amount and date alone would be weak
  // grounds for joining them.
  auto fallback = find_stays_by_amount_and_date(conn, amount, date, seller_name);
  if (!fallback) return std::unexpected(fallback.error());
  for (const auto& s : *fallback) {
    if (!has_folio_ids(s)) continue;
    info("✅ 关联前金额+日期兜底命中: stay_id={}", text_of(s.stay_id));
    return s.stay_id;
  }
  return std::optional<std::string>{};
}

Result<void> correct_stay_city_from_seller(Connection& conn, std::string_view stay_id, std::string_view seller_name,
                                           std::string_view simplified_name, bool has_live_folio) {
  // The simplified name is asked first and the full seller name second; if neither holds a city,
  // the stay's city is left alone.
  std::string invoice_city = city_mapping::extract_city_from_text(simplified_name);
  if (invoice_city.empty()) invoice_city = city_mapping::extract_city_from_text(seller_name);
  if (invoice_city.empty()) return {};
  auto read = ars::get_hotel_stay_by_id(conn, stay_id);
  if (!read) return std::unexpected("查询住宿失败: " + read.error());
  if (!*read) return std::unexpected(fmt::format("住宿不存在: {}", stay_id));
  std::string current = get_stay_city(**read);
  // An empty city is filled in. Without a live folio a differing city is replaced; with one, that
  // happens only if the full seller name itself gives the invoice's city, so a city found in the
  // simplified name alone does not override it.
  bool write = false;
  if (current.empty())
    write = true;
  else if (has_live_folio)
    write = current != invoice_city && city_mapping::extract_city_from_text(seller_name) == invoice_city;
  else
    write = current != invoice_city;
  if (!write) return {};
  auto w = conn.execute("UPDATE hotel_stays SET city_name = ?1 WHERE stay_id = ?2", invoice_city, stay_id);
  if (!w) return std::unexpected("更新住宿城市失败: " + w.error());
  info("已从销方名校正城市: stay_id={}, old='{}', new='{}'", stay_id, current, invoice_city);
  return {};
}

// Dates a stay from its invoice, as the night before up to the invoice date: 2024-05-10 gives
// 05-09 to 05-10. The check for a live folio sits inside, so callers may call it without testing
// first.
Result<void> write_invoice_only_stay_dates(Connection& conn, const HotelStay& stay, std::string_view stay_id,
                                           std::string_view invoice_date) {
  if (stay_has_live_folio(conn, stay)) return {};
  // An unreadable date keeps the stay's present dates and is not an error, so the invoice still
  // gets linked.
  auto d = parse_ymd(invoice_date);
  if (!d) {
    logl(Level::Warn, "无法解析开票日为 YYYY-MM-DD，跳过仅发票虚拟日期写入: stay_id={}, invoice_date={}", stay_id,
         invoice_date);
    return {};
  }
  std::string start = format_ymd(*d, -1), end = format_ymd(*d, 0);
  auto w = conn.execute("UPDATE hotel_stays SET stay_start_date = ?1, stay_end_date = ?2 WHERE stay_id = ?3", start,
                        end, stay_id);
  if (!w) return std::unexpected("更新仅发票住宿日期失败: " + w.error());
  info("已按仅发票规则写入主档日期: stay_id={}, 入住={} 离店={}（开票日={}）", stay_id, start, end, invoice_date);
  return {};
}

Result<void> match_and_link_invoice(Connection& conn, std::string_view invoice_id, const HotelInvoice& invoice) {
  info("========== 开始发票匹配流程 ==========");
  info("发票信息: invoice_id={}", invoice_id);
  InvoiceFacts f;
  f.invoice_id = std::string(invoice_id);
  f.seller_name = text_of(invoice.seller_name);
  f.simplified_name = city_mapping::normalize_hotel_name(f.seller_name);
  f.raw_date = text_of(invoice.invoice_date);
  f.parsed_date = parse_invoice_date_text(f.raw_date);
  f.amount = invoice.total_amount;
  std::string city = city_mapping::extract_city_from_text(f.simplified_name);
  if (city.empty()) city = city_mapping::extract_city_from_text(f.seller_name);
  info("发票详情: 原始酒店名='{}', 简化后='{}', 城市='{}', 开票日期='{}'", f.seller_name, f.simplified_name, city,
       f.raw_date);
  info("解析后的发票日期: '{}'", f.parsed_date);

  std::optional<std::string> target;
  bool shortcut = false;
  // A number found here skips the name search and the date checks altogether. A failed lookup is
  // logged and handled like no hit, so the search by name still gets its turn.
  if (auto number = folio_number_from_remarks(text_of(invoice.remarks))) {
    info("发票备注含水单号: '{}'", *number);
    auto stay = find_stay_id_by_folio_number(conn, *number);
    if (!stay) {
      logl(Level::Warn, "水单号查询失败: {}", stay.error());
    } else if (*stay) {
      info("✅ 发票备注水单号匹配成功: folio_number={}, stay_id={}", *number, **stay);
      target = *stay;
      shortcut = true;
    } else {
      info("发票备注水单号未找到已关联住宿: folio_number={}", *number);
    }
  }

  if (!shortcut) {
    auto exact = find_stays_by_hotel_name(conn, f.simplified_name);
    if (!exact) return std::unexpected("查询住宿记录失败: " + exact.error());
    info("按酒店名精确查询到 {} 条现有住宿记录", exact->size());
    // The size is in bytes: it covers an empty name and up to two ASCII letters, while a single
    // Chinese character already takes three in UTF-8.
    bool generic = f.simplified_name.size() <= 2 || f.simplified_name == "酒店";
    std::vector<HotelStay> candidates;
    auto by_amount = [&](std::string_view line) -> Result<std::vector<HotelStay>> {
      auto r = find_stays_by_amount_and_date(conn, f.amount, f.parsed_date, f.seller_name);
      if (r) info("{}{} 条现有住宿记录", line, r->size());
      return r;
    };
    // A usable name with exact hits keeps all of them once one has a live folio. If none has,
    // stays found by amount and date replace them, and the exact hits return when that search is
    // empty.
    if (!generic && !exact->empty()) {
      bool any_live = false;
      for (const auto& s : *exact)
        if ((any_live = stay_has_live_folio(conn, s))) break;
      if (any_live) {
        candidates = *exact;
      } else {
        info("名称匹配找到的住宿都没有水单，尝试金额+日期匹配...");
        auto r = by_amount("按金额和日期查询到 ");
        if (!r) return std::unexpected(r.error());
        candidates = r->empty() ? *exact : std::move(*r);
      }
    } else if (!generic) {
      info("精确匹配未找到记录，尝试模糊匹配...");
      auto r = find_stays_by_fuzzy_hotel_name(conn, f.simplified_name);
      if (!r) return std::unexpected("模糊查询住宿记录失败: " + r.error());
      info("按酒店名模糊查询到 {} 条现有住宿记录", r->size());
      candidates = std::move(*r);
    } else {
      // For a generic name the order is reversed: amount and date come first, since equal names
      // say little about the hotel.
      info("酒店名 '{}' 是通用名称，优先使用金额+日期匹配...", f.simplified_name);
      auto r = by_amount("按金额和日期查询到 ");
      if (!r) return std::unexpected(r.error());
      if (!r->empty()) {
        candidates = std::move(*r);
      } else {
        info("金额+日期匹配未找到记录，回退到名称匹配");
        candidates = *exact;
      }
    }
    // Reached without candidates when the fuzzy search found nothing or a generic name failed both
    // ways. The word search within 30 days comes next, then amount and date.
    if (candidates.empty()) {
      auto r = smart_name_match(conn, f);
      if (!r) return std::unexpected(r.error());
      candidates = std::move(*r);
      if (candidates.empty()) {
        info("名称匹配全部失败，尝试金额+日期匹配...");
        auto again = find_stays_by_amount_and_date(conn, f.amount, f.parsed_date, f.seller_name);
        if (!again) return std::unexpected(again.error());
        info("金额+日期兜底查询到 {} 条住宿", again->size());
        candidates = std::move(*again);
      }
    }
    // Runs even with an empty candidate list, because it ends with its own search by amount and
    // date. Its empty answer leads to a new stay.
    auto chosen = choose_stay_for_invoice(conn, candidates, f.parsed_date, f.amount, f.seller_name);
    if (!chosen) return std::unexpected(chosen.error());
    target = *chosen;
  }

  info("========== 关联或创建住宿记录 ==========");
  if (target) {
    auto moved = attach_invoice_to_stay(conn, *target, f);
    if (!moved) return std::unexpected(moved.error());
    // The move into another stay has already refreshed that stay, so nothing is left to do.
    if (*moved) return {};
  } else if (auto r = create_stay_for_invoice(conn, f); !r) {
    return r;
  }
  info("========== 发票匹配流程结束 ==========");
  return {};
}

// Entry point for the invoice store: wraps the flow in one store operation, so its removals,
// additions and refreshes stand or fall together.
Result<void> link_hotel_invoice_to_stay(const std::string& invoice_id, const HotelInvoice& invoice) {
  return ars::run_store_operation("关联住宿记录事务失败: ", [&](Connection& conn) -> Result<void> {
    return match_and_link_invoice(conn, invoice_id, invoice);
  });
}

// The store reaches the linker through this hook, so it must be set before the first invoice that
// should be linked is saved.
void install_hotel_invoice_linker() { ticket_store::set_hotel_invoice_linker(&link_hotel_invoice_to_stay); }

}  // namespace kvr::hotel_stay
