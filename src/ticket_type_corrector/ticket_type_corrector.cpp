/*
 * Sorts invoice text by keyword: the goods section and labelled values are cut out of the
 * recognised text and searched for fixed words. Both rule functions test their exclusions first
 * and then answer with the id of the first rule that fits, or nothing. The hotel check runs the
 * toll check before its own rules, so a text that counts as a toll invoice never becomes a hotel
 * invoice. The returned ids are string literals and outlive the text passed in.
 */
#include "ticket_type_corrector/ticket_type_corrector.h"

#include "util/regex.h"
#include "util/substring.h"
#include "util/text.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

namespace kvr::ticket_type_corrector {
namespace {

using Words = std::initializer_list<std::string_view>;
constexpr auto has = util::contains;
constexpr auto has_any = util::contains_any;

// The shorter label can't match "销售方名称:", because the pattern wants the colon right after the
// label; hence two lookups. An empty result means that neither gave a value.
std::string seller_name(std::string_view text) {
  if (auto v = extract_labelled_value(text, "销售方名称")) return *v;
  if (auto v = extract_labelled_value(text, "销售方")) return *v;
  return {};
}

}  // namespace

bool ocr_type_correction_enabled() {
  const char* raw = std::getenv("KVR_OCR_TYPE_CORRECTION");
  if (!raw || !util::text::is_valid_utf8(raw)) return true;
  const std::string v = util::text::to_lower(util::text::trim(raw));
  return v != "false" && v != "off" && v != "0";
}

std::string extract_goods_section(std::string_view text) {
  constexpr std::string_view marker = "货物/服务明细:";
  const std::size_t at = text.find(marker);
  // The section runs to the end of the text, so words in lines after the goods count as goods as
  // well.
  return at == std::string_view::npos ? std::string() : std::string(text.substr(at + marker.size()));
}

std::optional<std::string> extract_labelled_value(std::string_view text, std::string_view label) {
  // The label is inserted as written (the labels are plain Chinese words).
  auto re = util::Regex::compile(std::string(label) + R"([:：]\s*([^\n]+))");
  // A pattern that does not compile gives the same answer as a missing label.
  if (!re) return std::nullopt;
  auto m = re->find(text);
  if (!m || !m->has(1)) return std::nullopt;
  const std::string_view v = util::text::trim(m->str(1));
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<std::string_view> match_toll_invoice_rule(std::string_view text, std::string_view current_type,
                                                        bool manually_edited) {
  if (manually_edited) return std::nullopt;
  if (current_type != "酒店发票" && current_type != "其他票据") return std::nullopt;
  const std::string goods = extract_goods_section(text);
  // Hotel and meal words veto the toll rules and so must be tested before them: goods with both
  // "住宿" and "通行" give no match.
  if (has_any(goods, {"住宿", "房费", "酒店", "洗衣"})) return std::nullopt;
  if (has_any(seller_name(text), {"酒店", "宾馆", "旅馆"})) return std::nullopt;
  if (has_any(goods, {"餐饮服务", "餐费"})) return std::nullopt;
  if (has_any(goods, {"通行", "路桥", "过路", "渡轮", "高速", "公路", "大桥"})) return "R1";
  // R2 looks at the remark only, and the entry must come before the exit with something in
  // between: "入口:A站 出口:B站" matches, the reverse order does not.
  const std::string remark = extract_labelled_value(text, "备注").value_or("");
  auto re = util::Regex::compile("入口[:：].+出口[:：]");
  if (re && re->is_match(remark)) return "R2";
  return std::nullopt;
}

std::optional<std::string_view> correct_ocr_ticket_type(std::string_view text, bool manually_edited) {
  if (!ocr_type_correction_enabled() || manually_edited) return std::nullopt;
  // The fixed type and false get past the gates of the toll rule; manual edits were already turned
  // away above.
  if (match_toll_invoice_rule(text, "其他票据", false)) return std::nullopt;
  const std::string goods = extract_goods_section(text);
  // With a goods section, a meal or toll word elsewhere, such as in the seller's name, does not
  // block the hotel rules. Without one the whole text is searched.
  const std::string_view scope = goods.empty() ? text : std::string_view(goods);
  if (has_any(scope, {"餐饮服务", "餐费", "餐饮", "通行", "路桥", "过路", "代收通行费"})) return std::nullopt;
  // The word "发票" alone is not enough; a second invoice mark is needed before any hotel rule is
  // tried.
  if (!has(text, "发票") ||
      !has_any(text, {"电子发票", "增值税", "数电", "发票号码", "发票号", "InvoiceType", "发票类型"}))
    return std::nullopt;
  // The goods section is part of the whole text, so the whole text is the scope.
  if (has_any(text, {"住宿服务", "住宿费", "代订住宿", "房费", "住宿"})) return "H1";
  if (has_any(seller_name(text), {"酒店", "宾馆", "旅馆", "民宿", "hotel", "Hotel", "HOTEL"})) return "H2";
  // H3 accepts a hotel word on the same line, at most 80 characters after a "名称" label, whatever
  // stands before that label.
  auto re = util::Regex::compile("名称[:：][^\\n]{0,80}(酒店|宾馆|旅馆|民宿)");
  if (re && re->is_match(text)) return "H3";
  return std::nullopt;
}

}  // namespace kvr::ticket_type_corrector
