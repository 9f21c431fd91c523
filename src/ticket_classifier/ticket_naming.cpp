/*
 * Turns the recognised text of a ticket into a readable file name and reads amounts out of such
 * text. generate_ticket_file_name picks a branch by kind; the branch tries lists of patterns
 * through lookup, cleans what was captured and joins the parts that were found. Inside the name
 * builders a part that was not found is an empty string, and without a date (for folios the
 * check-in date) the given file name comes back unchanged. The functions ending in _in_text report
 * a missing figure as nullopt instead.
 */
#include "ticket_classifier/ticket_naming.h"

#include "logger/logger.h"
#include "util/regex.h"
#include "util/text.h"

#include <charconv>
#include <fmt/format.h>
#include <initializer_list>
#include <vector>

namespace kvr::ticket_classifier {
namespace {

using Patterns = std::initializer_list<std::string_view>;

// The order of the patterns is their priority: the first one that captures wins, even if a later
// one would match nearer the start of the text. An empty capture counts as found: with "销售方: " at
// the end of the text the blank goes to group 1 and is trimmed to "", and no later pattern is
// tried.
template <class Range>
std::optional<std::string> lookup_in(std::string_view text, const Range& patterns) {
  for (auto p : patterns)
    if (auto v = first_regex_capture(text, p)) return v;
  return std::nullopt;
}
// A braced list gives a template nothing to deduce Range from, so these overloads name the types
// for the call sites.
std::optional<std::string> lookup(std::string_view text, Patterns patterns) { return lookup_in(text, patterns); }
std::optional<std::string> lookup(std::string_view text, const std::vector<std::string_view>& patterns) {
  return lookup_in(text, patterns);
}

// Searches from the start after every erase, so a match that forms where two sides close up goes
// as well: taking "ab" out of "aabb" leaves nothing. `what` must not be empty, since an empty text
// is found at 0 each time and the loop would not end.
void remove_all(std::string& s, std::string_view what) {
  for (std::size_t pos; (pos = s.find(what)) != std::string::npos;) s.erase(pos, what.size());
}
// Goes on behind the inserted text and does not look at it again. For pairs of blanks this means
// that four blanks become two, and three also become two.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size())
    s.replace(pos, what.size(), with);
}

// Trim, drop line breaks, pairs of blanks -> one blank (one pass from the left).
std::string basic_clean(std::string_view in) {
  std::string s(util::text::trim(in));
  remove_all(s, "\n");
  remove_all(s, "\r");
  replace_all(s, "  ", " ");
  return s;
}
void remove_company_suffixes(std::string& s) {
  remove_all(s, "有限公司");
  remove_all(s, "有限责任公司");
}

// Removes the labels wherever they stand, not just in front. The last trim is for blanks that the
// removals lay bare: "ABC 有限公司" first becomes "ABC ".
std::string clean_seller(std::string_view in, std::initializer_list<std::string_view> labels) {
  std::string s = basic_clean(in);
  for (auto l : labels) remove_all(s, l);
  remove_company_suffixes(s);
  return std::string(util::text::trim(s));
}

// Keeps white space and bytes from 0x80 up, which in UTF-8 keeps whole Chinese characters and
// drops ASCII letters, digits and punctuation: "上海酒店 Grand 8" becomes "上海酒店". A name with nothing
// left after that, such as "Grand Hotel", is cleaned by basic_clean instead and keeps its letters.
std::string clean_folio_hotel_name(std::string_view in) {
  std::string s;
  for (unsigned char c : in) {
    if (c >= 0x80 || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') s.push_back(char(c));
  }
  remove_company_suffixes(s);
  std::string out(util::text::trim(s));
  if (!out.empty()) return out;
  s = basic_clean(in);
  remove_company_suffixes(s);
  return std::string(util::text::trim(s));
}

std::string debug_text(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }

// 日期 is also the end of other labels, so the full label has to come first. With "打印日期: 2024-03-01"
// above "开票日期: 2024-03-05" the first pattern gives 2024-03-05; the second would give 2024-03-01.
const std::vector<std::string_view> kInvoiceDate = {R"(开票日期[:：]\s*(\d{4}[年/-]\d{1,2}[月/-]\d{1,2}[日]?))",
                                   R"(日期[:：]\s*(\d{4}[年/-]\d{1,2}[月/-]\d{1,2}[日]?))",
                                   R"((\d{4}[年/-]\d{1,2}[月/-]\d{1,2}[日]?))"};
const std::vector<std::string_view> kInvoiceAmount = {R"(价税合计\(小写\)[:：]\s*[¥￥]?\s*([\d,]+\.?\d*))",
                                     R"(价税合计[:：]\s*[¥￥]?\s*([\d,]+\.?\d*))",
                                     R"(合计金额[:：]\s*[¥￥]?\s*([\d,]+\.?\d*))",
                                     R"(金额[:：]\s*[¥￥]?\s*([\d,]+\.?\d*))", R"([¥￥]\s*([\d,]+\.?\d*))"};

std::string date_part(std::string_view text, const std::vector<std::string_view>& patterns) {
  auto d = lookup(text, patterns);
  return d ? normalize_filename_date(*d) : std::string();
}
std::string amount_part(std::string_view text, const std::vector<std::string_view>& patterns) {
  auto a = lookup(text, patterns);
  return a ? format_amount_text(*a) : std::string();
}

// A part is added only if the one before it is there: with a date and an amount but no seller the
// amount is left out too, giving "酒店发票-20240305".
std::string invoice_name(std::string_view prefix, const std::string& date, const std::string& seller,
                         const std::string& amount, std::string_view file_name) {
  if (date.empty()) return std::string(file_name);
  if (seller.empty()) return fmt::format("{}{}", prefix, date);
  if (amount.empty()) return fmt::format("{}{}-{}", prefix, date, seller);
  return fmt::format("{}{}-{}-{}", prefix, date, seller, amount);
}

// Each part needs all the earlier ones, in the order check-in, check-out, hotel, amount. With
// everything but the check-out date found, the result is only "酒店水单-20240305".
std::string folio_name(std::string_view text, std::string_view file_name) {
  logger::info(fmt::format("[水单文件名生成] 开始处理，原始文件名: {}", file_name));
  logger::log_lazy(logger::Level::Info, [&] {
    return fmt::format("[水单文件名生成] OCR文本预览: {}", util::text::substr_chars(text, 0, 500));
  });
  auto check_in = lookup(text, {R"(入住日期[:：]\s*(\d{4}[\-/年]\d{1,2}[\-/月]\d{1,2}[日]?))",
                                R"(入住[:：]\s*(\d{4}[\-/年]\d{1,2}[\-/月]\d{1,2}[日]?))",
                                R"(Arrival[:：]\s*(\d{4}[\-/年]\d{1,2}[\-/月]\d{1,2}[日]?))",
                                R"(Check.?in[:：]\s*(\d{4}[\-/年]\d{1,2}[\-/月]\d{1,2}[日]?))"});
  auto check_out = lookup(text, {R"(离店日期[:：]\s*(\d{4}[\-/年]\d{1,2}[\-/月]\d{1,2}[日]?))",
                                 R"(离店[:：]\s*(\d{4}[\-/年]\d{1,2}[\-/月]\d{1,2}[日]?))",
                                 R"(退房[:：]\s*(\d{4}[\-/年]\d{1,2}[\-/月]\d{1,2}[日]?))",
                                 R"(Departure[:：]\s*(\d{4}[\-/年]\d{1,2}[\-/月]\d{1,2}[日]?))",
                                 R"(Check.?out[:：]\s*(\d{4}[\-/年]\d{1,2}[\-/月]\d{1,2}[日]?))"});
  auto hotel = lookup(text, {R"(酒店名称[:：]\s*([^\n]+))", R"(酒店[:：]\s*([^\n]+))", R"(Hotel[:：]\s*([^\n]+))",
                             R"(店名[:：]\s*([^\n]+))"});
  auto total = lookup(text, {R"(总消费[:：]\s*([\d,]+\.?\d*))", R"(总计[:：]\s*[¥￥]?\s*([\d,]+\.?\d*))",
                             R"(合计[:：]\s*[¥￥]?\s*([\d,]+\.?\d*))", R"(总金额[:：]\s*[¥￥]?\s*([\d,]+\.?\d*))",
                             R"(Total[:：]\s*[¥￥]?\s*([\d,]+\.?\d*))"});
  logger::info(fmt::format("[水单文件名生成] 提取结果 - 入住日期: {}, 离店日期: {}, 酒店名: {}, 金额: {}",
                           debug_text(check_in), debug_text(check_out), debug_text(hotel), debug_text(total)));
  const std::string in = check_in ? normalize_filename_date(*check_in) : "";
  const std::string out = check_out ? normalize_filename_date(*check_out) : "";
  const std::string name = hotel ? clean_folio_hotel_name(*hotel) : "";
  const std::string amount = total ? format_amount_text(*total) : "";
  logger::info(fmt::format("[水单文件名生成] 格式化后 - 入住日期: '{}', 离店日期: '{}', 酒店名: '{}', 金额: '{}'", in,
                           out, name, amount));
  std::string result;
  if (in.empty()) {
    logger::info("[水单文件名生成] 未提取到有效信息，使用原始文件名");
    result = std::string(file_name);
  } else if (out.empty()) {
    result = "酒店水单-" + in;
  } else if (name.empty()) {
    result = fmt::format("酒店水单-{}-{}", in, out);
  } else if (amount.empty()) {
    result = fmt::format("酒店水单-{}-{}-{}", in, out, name);
  } else {
    result = fmt::format("酒店水单-{}-{}-{}-{}", in, out, name, amount);
  }
  logger::info(fmt::format("[水单文件名生成] 最终结果: {}", result));
  return result;
}

// Both stations or neither: if one is missing or cleaned to nothing, the name stops after the date
// and the fare is left out as well. With everything found it reads like
// "火车票-20240305-上海虹桥-北京南-553.00".
std::string train_name(std::string_view text, std::string_view file_name) {
  const std::string date = date_part(text, {R"(日期[:：]\s*(\d{4}[年/-]\d{1,2}[月/-]\d{1,2}[日]?))",
                                            R"((\d{4}[年/-]\d{1,2}[月/-]\d{1,2}[日]?))"});
  auto from = lookup(text, {R"(出发站[:：]\s*([^\n]+))", R"(始发站[:：]\s*([^\n]+))", R"(从[:：]\s*([^\n]+))"});
  auto to = lookup(text, {R"(到达站[:：]\s*([^\n]+))", R"(目的站[:：]\s*([^\n]+))", R"(到[:：]\s*([^\n]+))"});
  const std::string from_part = from ? clean_name_for_filename(*from) : "";
  const std::string to_part = to ? clean_name_for_filename(*to) : "";
  const std::string fare = amount_part(text, {R"(票价[:：]\s*[¥￥]?\s*([\d,]+\.?\d*))",
                                              R"(金额[:：]\s*[¥￥]?\s*([\d,]+\.?\d*))", R"([¥￥]\s*([\d,]+\.?\d*))"});
  if (date.empty()) return std::string(file_name);
  if (from_part.empty() || to_part.empty()) return "火车票-" + date;
  if (fare.empty()) return fmt::format("火车票-{}-{}-{}", date, from_part, to_part);
  return fmt::format("火车票-{}-{}-{}-{}", date, from_part, to_part, fare);
}

}  // namespace

std::optional<std::string> first_regex_capture(std::string_view text, std::string_view pattern) {
  auto re = util::Regex::compile(pattern);
  if (!re) return std::nullopt;
  auto m = re->find(text);
  if (!m || !m->has(1)) return std::nullopt;
  return std::string(util::text::trim(m->str(1)));
}

// Brings the separators to "-", splits there and pads one-digit months and days: 2024年3月5日 becomes
// 2024-3-5 and then 20240305. Parts after the third are ignored. The parts are views into `s`, so
// `s` must stay untouched once the split begins.
std::string normalize_filename_date(std::string_view date) {
  std::string s(date);
  replace_all(s, "年", "-");
  replace_all(s, "月", "-");
  remove_all(s, "日");
  replace_all(s, "/", "-");
  std::vector<std::string_view> parts;
  std::string_view rest = s;
  for (std::size_t pos; (pos = rest.find('-')) != std::string_view::npos; rest.remove_prefix(pos + 1))
    parts.push_back(rest.substr(0, pos));
  parts.push_back(rest);
  if (parts.size() < 3) return std::string(date);
  auto pad = [](std::string_view p) { return p.size() == 1 ? "0" + std::string(p) : std::string(p); };
  return std::string(parts[0]) + pad(parts[1]) + pad(parts[2]);
}

// The number must take up the whole text to be reformatted: "1,280" and "1280." both give
// "1280.00", while "1280元" comes back as it is. A capture of commas alone ends as "", which the
// name builders read as no amount.
std::string format_amount_text(std::string_view amount) {
  std::string s(amount);
  remove_all(s, ",");
  const std::string_view t = util::text::trim(s);
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return fmt::format("{:.2f}", value);
  return std::string(t);
}

// The (小写) pattern is tried on the whole text before the plain one. Its gap of at most 200
// characters leaves room for the amount in words, but does not join 价税合计 to a (小写) far below it.
std::optional<std::string> invoice_total_in_text(std::string_view text) {
  // The printed layouts: "价税合计（大写）壹仟贰佰捌拾圆整 （小写）¥1280.00" in
  // full-width or ASCII brackets, with or without a colon, the (小写) part on
  // the same row or the next; or a plain "价税合计: ¥1280.00". The pre-tax
  // 合计 row before it holds other ¥ amounts, so nothing else is taken.
  const auto& lower_case = KVR_REGEX(invoice_total_lower_case,
                                     R"(价税合计[\s\S]{0,200}?[（(]\s*小写\s*[）)]\s*[:：]?\s*[¥￥]?\s*(\d[\d,]*(?:\.\d+)?))");
  // Needs a colon or a currency sign behind 价税合计; "价税合计 1280.00" has neither and is not taken.
  const auto& plain = KVR_REGEX(invoice_total_plain, R"(价税合计\s*(?:[:：]\s*[¥￥]?|[¥￥])\s*(\d[\d,]*(?:\.\d+)?))");
  for (const util::Regex* re : {&lower_case, &plain})
    if (auto m = re->find(text); m && m->has(1)) return format_amount_text(m->str(1));
  return std::nullopt;
}

// Only the commas go and the decimals stay as printed: "票价: ¥1,053.5" gives "1053.5", where
// train_name writes 1053.50.
std::optional<std::string> train_fare_in_text(std::string_view text) {
  auto m = KVR_REGEX(train_fare, R"((?:票价|车票金额)[:：]\s*[¥￥]?\s*([\d,]+\.?\d*))").find(text);
  if (!m || !m->has(1)) return std::nullopt;
  std::string fare(m->str(1));
  std::erase(fare, ',');
  return fare;
}

std::optional<std::string> invoice_amount_in_text(std::string_view text) {
  auto a = lookup(text, kInvoiceAmount);
  if (!a) return std::nullopt;
  return format_amount_text(*a);
}

// 酒店 is removed wherever it stands, so a name made of that word alone becomes "", which train_name
// treats as a missing station.
std::string clean_name_for_filename(std::string_view name) {
  std::string s = basic_clean(name);
  remove_company_suffixes(s);
  remove_all(s, "酒店");
  return std::string(util::text::trim(s));
}

// Unlike in invoice_name, seller and total are added independently: without a seller the name can
// be "路桥费发票-20240305-35.00". Date and total need a label here, with no fallback to a bare date or
// the first ¥ amount, and company suffixes stay in the seller.
std::string toll_invoice_name(std::string_view text, std::string_view file_name) {
  const std::string date = date_part(text, {R"(开票日期[:：]\s*(\d{4}[年/-]\d{1,2}[月/-]\d{1,2}[日]?))",
                                            R"(日期[:：]\s*(\d{4}[年/-]\d{1,2}[月/-]\d{1,2}[日]?))"});
  std::string seller;
  if (auto found = lookup(text, {R"(销售方名称[:：]\s*([^\n]+))", R"(销售方[:：]\s*([^\n]+))", R"(卖方[:：]\s*([^\n]+))"})) {
    seller = basic_clean(*found);
    for (std::string_view label : {"销售方名称:", "销售方名称：", "销售方:", "销售方：", "卖方:", "卖方："}) {
      if (seller.starts_with(label)) {
        // The view points into `seller`, so a separate string is built from it before `seller` is
        // overwritten.
        seller = std::string(util::text::trim(std::string_view(seller).substr(label.size())));
        break;
      }
    }
    // Counts and cuts in characters rather than bytes, so that the limit does not split a
    // multi-byte character.
    const std::size_t chars = util::text::char_count(seller);
    if (chars > 80) {
      logger::info(fmt::format("[toll_invoice_name] seller name truncated from {} to {} chars", chars, 80));
      seller = std::string(util::text::substr_chars(seller, 0, 80));
    }
  }
  const std::string total = amount_part(text, {R"(价税合计\(小写\)[:：]\s*[¥￥]?\s*([\d,]+\.?\d*))",
                                               R"(价税合计[:：]\s*[¥￥]?\s*([\d,]+\.?\d*))",
                                               R"(合计金额[:：]\s*[¥￥]?\s*([\d,]+\.?\d*))"});
  if (date.empty()) return std::string(file_name);
  std::string name = "路桥费发票-" + date;
  if (!seller.empty()) name += "-" + seller;
  if (!total.empty()) name += "-" + total;
  return name;
}

std::string generate_ticket_file_name(TicketFileKind kind, std::string_view text, std::string_view file_name,
                                      const std::optional<std::string>& hotel_name_hint) {
  switch (kind) {
    case kHotelInvoiceKind: {
      const std::string date = date_part(text, kInvoiceDate);
      const std::string amount = invoice_amount_in_text(text).value_or("");
      std::string seller;
      // A hint that is present wins over the text and goes into the name uncleaned. An empty one
      // still counts as present, which leaves the name at its date.
      if (hotel_name_hint) {
        seller = *hotel_name_hint;
      } else if (auto s = lookup(text, {R"(销售方名称[:：]\s*([^\n]+))", R"(销售方[:：]\s*([^\n]+))",
                                        R"(卖方[:：]\s*([^\n]+))", R"(酒店[:：]\s*([^\n]+))"})) {
        seller = clean_seller(*s, {"销售方:", "卖方:", "酒店:"});
      }
      return invoice_name("酒店发票-", date, seller, amount, file_name);
    }
    case kHotelFolioKind: return folio_name(text, file_name);
    case kDiningInvoiceKind: {
      const std::string date = date_part(text, kInvoiceDate);
      std::string merchant;
      if (auto s = lookup(text, {R"(销售方名称[:：]\s*([^\n]+))", R"(销售方[:：]\s*([^\n]+))", R"(卖方[:：]\s*([^\n]+))",
                                 R"(开票人[:：]\s*([^\n]+))", R"(商户[:：]\s*([^\n]+))"}))
        merchant = clean_seller(*s, {"销售方:", "卖方:", "开票人:", "商户:"});
      const std::string amount = invoice_amount_in_text(text).value_or("");
      return invoice_name("餐饮发票-", date, merchant, amount, file_name);
    }
    case kTrainTicketKind: return train_name(text, file_name);
    case kTollInvoiceKind: return toll_invoice_name(text, file_name);
    default: return std::string(file_name);
  }
}

}  // namespace kvr::ticket_classifier
