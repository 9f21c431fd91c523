// Small text steps shared by the answer clean-up files (not for other callers).
#pragma once

#include "util/regex.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::ai::plan::presentation::cleanup {

// Every occurrence of `found`, left to right without overlaps, replaced.
std::string replace_literal(std::string_view text, std::string_view found, std::string_view replacement);

// One replace-all step with a pattern built at run time; a pattern that does
// not compile leaves the text as it is.
std::string replace_pattern(std::string_view text, std::string_view pattern, std::string_view replacement);
std::string replace_pattern(std::string_view text, std::string_view pattern,
                            const std::function<std::string(const util::Match&)>& replace);

}  // namespace kvr::ai::plan::presentation::cleanup

namespace kvr::ai::plan::presentation::cleanup {

// A year cut to "202年" completed with `year` (left when nullopt), and a total
// cut after its point ("总金额为8,272.元") completed from the answer's own
// "- 总金额：¥…" bullet when that amount continues the cut one.
std::string repair_cut_year_and_total(std::string_view text, const std::optional<std::string>& year);

}  // namespace kvr::ai::plan::presentation::cleanup
