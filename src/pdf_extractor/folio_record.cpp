/*
 * Completes one folio parse from another and renders charges as text. The merge decides field by
 * field, so a merged record can mix both parses, with a usable value already in the target
 * winning. The blank and noise tests defined here decide what counts as usable, and nothing is
 * kept between calls.
 */
#include "pdf_extractor/folio_record.h"

#include "util/text.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kvr::pdf_extractor {
namespace {

// A blank source is ignored, so an absent target is not turned into a present but empty one.
void take_if_blank(std::optional<std::string>& target, const std::optional<std::string>& source) {
  if (is_blank(target) && !is_blank(source)) target = source;
}

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

}  // namespace

bool is_blank(const std::optional<std::string>& text) { return !text || util::text::trim(*text).empty(); }

bool is_folio_label_noise(std::string_view text) {
  const std::string_view t = util::text::trim(text);
  if (t.empty()) return true;
  const std::string lower = util::text::to_lower(t);
  for (std::string_view phrase : {"ihg rewards", "rewards club", "user id", "group code", "company name",
                                  "information invoice", "a/r number", "folio no"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  // Digits are weighed against characters, not bytes, so a Chinese character counts once. "Hotel
  // 123456" has 6 digits in 12 characters (12 >= 12) and is noise; "Hotels 123456" has 13
  // characters and is not.
  const auto digits = static_cast<std::size_t>(std::count_if(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }));
  return digits >= 6 && 2 * digits >= util::text::char_count(t);
}

void merge_folio_parse_results(ParsedHotelFolio& target, const ParsedHotelFolio& source) {
  const bool source_name_ok = !is_blank(source.hotel_name) && !is_folio_label_noise(*source.hotel_name);
  const bool target_name_poor = !target.hotel_name || is_folio_label_noise(*target.hotel_name);
  if (source_name_ok && target_name_poor) target.hotel_name = source.hotel_name;
  take_if_blank(target.guest_name, source.guest_name);
  take_if_blank(target.room_number, source.room_number);
  take_if_blank(target.check_in_date, source.check_in_date);
  take_if_blank(target.check_out_date, source.check_out_date);
  take_if_blank(target.folio_number, source.folio_number);
  // Taken as a whole list or not at all: appending a second parse of the same document would
  // repeat its charges.
  if (target.charges.empty()) target.charges = source.charges;
  take_if_blank(target.total_amount, source.total_amount);
}

std::string charges_to_json(const std::vector<ChargeItem>& charges) {
  auto field = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : charges)
    out.push_back({{"date", field(c.date)}, {"description", field(c.description)}, {"amount", field(c.amount)}});
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string charge_debug_text(const ChargeItem& item) {
  return fmt::format("ChargeItem {{ date: {}, description: {}, amount: {} }}", debug_optional(item.date),
                     debug_optional(item.description), debug_optional(item.amount));
}

}  // namespace kvr::pdf_extractor
