/*
 * Finds the first whole-word run of digits of a required length by regular expression, giving no
 * value when there is none.
 */
#include "util/digit_runs.h"

#include "util/regex.h"

namespace kvr::util {

std::optional<std::string_view> first_digit_run_6_plus(std::string_view text) {
  auto m = KVR_REGEX(kFolioNumberRun, R"(\b(\d{6,})\b)").find(text);
  if (!m) return std::nullopt;
  return m->str(1);
}

std::optional<std::string_view> first_digit_run_8_to_20(std::string_view text) {
  // A run of 21 digits gives no match, as no word boundary falls inside it.
  auto m = KVR_REGEX(kInvoiceNumberRun, R"(\b\d{8,20}\b)").find(text);
  if (!m) return std::nullopt;
  return m->str(0);
}

}  // namespace kvr::util
